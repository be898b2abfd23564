/*
 * Reads workbooks whose parts are streams of binary records. A RecordReader splits an unpacked
 * part into typed records, and a Fields object takes one record's bytes apart from front to back.
 * The XlsbWorkbook constructor follows the relationships to the workbook part and collects the
 * sheet table and date system in State. read_rows then has State load the number formats and
 * shared texts, which must be there before cells are converted, because cells refer to them by
 * index. Records of types not handled are skipped, while damaged or truncated ones end in a
 * FormatError.
 */
#include "workbook/xlsb.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/text_forms.hpp"
#include "util/utf8.hpp"
#include "workbook/package.hpp"
#include "zip/archive.hpp"

namespace vexa::workbook {

namespace {

// Record types of the parts read.
enum : std::uint32_t {
    k_row_header = 0,
    k_cell_blank = 1,
    k_cell_rk = 2,
    k_cell_error = 3,
    k_cell_bool = 4,
    k_cell_real = 5,
    k_cell_text = 6,
    k_cell_shared = 7,
    k_formula_text = 8,
    k_formula_number = 9,
    k_formula_bool = 10,
    k_formula_error = 11,
    k_shared_item = 19,
    k_number_format = 44,
    k_cell_format = 47,
    k_cell_rich_text = 62,
    k_end_sheet_data = 146,
    k_workbook_props = 153,
    k_bundle_sheet = 156,
    k_begin_cell_formats = 617,
    k_end_cell_formats = 618,
};

// The bytes of one record, read field by field; a field past the record's end is a damaged
// record.
class Fields {
  public:
    // The bytes are a view into the RecordReader's buffer, so a Fields object must not be used
    // after the reader's next call. The type is kept for the error message.
    Fields(std::uint32_t type, std::string_view bytes) : type_(type), bytes_(bytes) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
    std::uint16_t u16() {
        const std::string_view b = take(2);
        // The low byte comes first: 34 12 gives 0x1234. Without the casts, a byte of 0x80 or more
        // would be sign-extended where char is signed and would spoil the other half.
        return static_cast<std::uint16_t>(static_cast<unsigned char>(b[0]) |
                                          (static_cast<unsigned char>(b[1]) << 8));
    }
    std::uint32_t u32() {
        const std::string_view b = take(4);
        std::uint32_t v = 0;
        // Going from the last byte to the first puts the low byte lowest whatever the machine's
        // byte order: 2C 01 00 00 gives 300.
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
        return v;
    }
    double f64() {
        const std::string_view b = take(8);
        std::uint64_t bits = 0;
        // The bits are put together as an integer and then copied, which avoids an unaligned read
        // and a cast between pointer types.
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(b[i]);
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    //! A count of UTF-16 units and the units, as UTF-8; none for the null count 0xFFFFFFFF.
    std::optional<std::string> wide_text() {
        const std::uint32_t count = u32();
        if (count == 0xFFFFFFFFu) return std::nullopt;
        // Dividing the bytes left keeps the check free of overflow, where doubling a large 32-bit
        // count could wrap. With 8 bytes left, a count of 4 passes and 5 is damaged.
        if (count > (bytes_.size() - at_) / 2) damaged();
        const std::string_view units = take(std::size_t{count} * 2);
        std::string out;
        for (std::size_t i = 0; i < units.size(); i += 2) {
            char32_t unit = static_cast<unsigned char>(units[i]) |
                            (static_cast<char32_t>(static_cast<unsigned char>(units[i + 1])) << 8);
            // A high surrogate needs a whole unit after it. One at the very end of the text is
            // left for the replacement below.
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < units.size()) {
                const char32_t low =
                    static_cast<unsigned char>(units[i + 2]) |
                    (static_cast<char32_t>(static_cast<unsigned char>(units[i + 3])) << 8);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // The two halves carry ten bits each: D83D DE00 gives 0x10000 + 0xF400 + 0x200
                    // = 0x1F600. The extra step of i passes over the low half just used.
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            // What is still a surrogate here had no partner. It becomes the replacement character,
            // since UTF-8 cannot encode half a pair; joined pairs lie above this range.
            if (unit >= 0xD800 && unit <= 0xDFFF) unit = U'\uFFFD';
            util::append_utf8(out, unit);
        }
        return out;
    }

  private:
    std::string_view take(std::size_t count) {
        // at_ never passes the size, so the subtraction cannot wrap. Every field read goes through
        // this check, which is why u8 and the others may index the result freely.
        if (count > bytes_.size() - at_) damaged();
        const std::string_view out = bytes_.substr(at_, count);
        at_ += count;
        return out;
    }
    [[noreturn]] void damaged() const {
        throw FormatError("The workbook holds a damaged record of type " + std::to_string(type_) +
                          " (" + std::to_string(bytes_.size()) + " bytes)");
    }

    std::uint32_t type_;
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// The records of one part, in order.
class RecordReader {
  public:
    RecordReader(zip::Archive& archive, const std::string& part)
        : part_(part), entry_(archive.open(part)) {}

    //! The next record's type and bytes (valid until the next call); false at the part's end.
    bool next(std::uint32_t& type, std::string_view& bytes) {
        // The part may end here, between two records. Once a record has begun, running out of
        // bytes is an error instead.
        if (!fill(1)) return false;
        type = number(2, "type");
        const std::uint32_t size = number(4, "length");
        // Checked before fill, which gathers the whole record in memory: a length of four 7-bit
        // groups could otherwise ask for up to 268435455 bytes.
        if (size > k_max_record_bytes) {
            throw FormatError("The workbook part " + util::py_repr(part_) + " holds a record of " +
                              std::to_string(size) + " bytes");
        }
        if (!fill(size)) cut_short();
        bytes = std::string_view(buffer_).substr(at_, size);
        at_ += size;
        return true;
    }

  private:
    // A number of up to `bytes` bytes, seven bits each, the low ones first.
    std::uint32_t number(int bytes, const char* what) {
        // The high bit of a byte says that another follows. The bytes 92 01 give 0x12 + (1 << 7) =
        // 18 + 128 = 146, the type k_end_sheet_data. If the last byte allowed still has the bit
        // set, the number is refused.
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            if (!fill(1)) cut_short();
            const auto byte = static_cast<unsigned char>(buffer_[at_++]);
            value |= static_cast<std::uint32_t>(byte & 0x7Fu) << (7 * i);
            if ((byte & 0x80u) == 0) return value;
        }
        throw FormatError("The workbook part " + util::py_repr(part_) + " holds a record " + what +
                          " longer than " + std::to_string(bytes) + " bytes");
    }

    // Whether `count` bytes past at_ are in the buffer, reading more of the part as needed.
    bool fill(std::size_t count) {
        if (buffer_.size() - at_ >= count) return true;
        // Bytes already consumed are dropped only when more must be read, so small records cost no
        // moving of memory. This shifts the buffer and is what invalidates the view handed out by
        // the previous next().
        buffer_.erase(0, at_);
        at_ = 0;
        char piece[65536];
        while (buffer_.size() < count) {
            const std::size_t got = entry_.read(piece, sizeof piece);
            if (got == 0) return false;
            buffer_.append(piece, got);
        }
        return true;
    }

    [[noreturn]] void cut_short() const {
        throw FormatError("The workbook part " + util::py_repr(part_) + " is cut short");
    }

    std::string part_;
    zip::EntryStream entry_;
    // Bytes before at_ are consumed; those from at_ on are unpacked but not yet read, and may hold
    // many records.
    std::string buffer_;
    std::size_t at_ = 0;
};

std::string error_name(std::uint8_t code) {
    switch (code) {
        case 0x00:
            return "#NULL!";
        case 0x07:
            return "#DIV/0!";
        case 0x0F:
            return "#VALUE!";
        case 0x17:
            return "#REF!";
        case 0x1D:
            return "#NAME?";
        case 0x24:
            return "#NUM!";
        case 0x2A:
            return "#N/A";
        case 0x2B:
            return "#GETTING_DATA";
        default:
            // An unlisted code stays visible in the text: 5 gives "#ERR5!".
            return "#ERR" + std::to_string(code) + "!";
    }
}

// An RK number: a 30-bit integer or the high 30 bits of a float, perhaps divided by 100.
double rk_number(std::uint32_t rk) {
    double value = 0;
    // Bit 1 marks an integer and bit 0 a division by 100; the upper 30 bits are the value. 4939 is
    // 1234 * 4 + 3, so it gives 1234 / 100 = 12.34.
    if ((rk & 0x2u) != 0) {
        // The cast to a signed type comes before the shift so that negative numbers keep their
        // sign: 0xFFFFFFFE gives -1.
        value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        // The two flag bits are cleared and the rest becomes the upper half of a double whose
        // lower half is zero: 0x3FF00000 gives 1.0.
        const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&value, &bits, sizeof value);
    }
    return (rk & 0x1u) != 0 ? value / 100 : value;
}

}  // namespace

// What the workbook keeps between calls. The constructor fills the part names, the sheet table and
// the date system; read_details fills cell_formats and shared.
struct XlsbWorkbook::State {
    explicit State(const std::filesystem::path& path) : archive(path, workbook_limits()) {}

    zip::Archive archive;
    std::string workbook_part;
    std::vector<SheetEntry> sheets;
    DateSystem date_system = DateSystem::d1900;
    // This name and the next stay empty when the workbook part has no such relationship, and
    // read_details then passes over that part.
    std::string styles_part;
    std::string shared_part;
    bool details_read = false;
    std::vector<FormatKind> cell_formats;  // by style index
    // Kept in the part's order, as cells refer to these texts by position.
    std::vector<std::string> shared;

    void read_details();
    Cell number_cell(double number, std::uint32_t style) const {
        Cell cell;
        cell.number = number;
        // A style index past the table, as when the workbook has no styles part, is treated as a
        // plain number and is no error.
        cell.kind = number_cell_kind(style < cell_formats.size() ? cell_formats[style]
                                                                 : FormatKind::number);
        return cell;
    }
};

void XlsbWorkbook::State::read_details() {
    if (details_read) return;
    details_read = true;
    std::uint32_t type = 0;
    std::string_view bytes;
    if (!styles_part.empty() && archive.find(styles_part)) {
        std::unordered_map<std::uint16_t, FormatKind> custom;
        // Format records count only between the begin and end records of the cell formats. Taking
        // in those from elsewhere would shift the indexes that cells use.
        bool in_cell_formats = false;
        RecordReader styles(archive, styles_part);
        while (styles.next(type, bytes)) {
            Fields fields(type, bytes);
            if (type == k_number_format) {
                const std::uint16_t id = fields.u16();
                // A number format given twice keeps the later definition.
                custom[id] = custom_format_kind(fields.wide_text().value_or(""));
            } else if (type == k_begin_cell_formats) {
                in_cell_formats = true;
            } else if (type == k_end_cell_formats) {
                in_cell_formats = false;
            } else if (type == k_cell_format && in_cell_formats) {
                (void)fields.u16();  // the parent style
                const std::uint16_t format = fields.u16();
                // The format is resolved at once, so custom formats must come before the cell
                // formats in the part. A custom definition wins over the built-in meaning of the
                // same number.
                const auto found = custom.find(format);
                cell_formats.push_back(found != custom.end() ? found->second
                                                             : builtin_format_kind(format));
            }
        }
    }
    if (!shared_part.empty() && archive.find(shared_part)) {
        RecordReader texts(archive, shared_part);
        while (texts.next(type, bytes)) {
            if (type != k_shared_item) continue;
            Fields fields(type, bytes);
            (void)fields.u8();  // rich text and phonetic flags: runs and phonetics are not text
            // A null text still adds an empty entry; leaving it out would make later indexes point
            // to the wrong text.
            shared.push_back(fields.wide_text().value_or(""));
        }
    }
}

XlsbWorkbook::XlsbWorkbook(const std::filesystem::path& path)
    : state_(std::make_unique<State>(path)) {
    State& state = *state_;
    // The package's relationships outlive the look-up into them.
    const std::vector<Relationship> package = read_relationships(state.archive, "");
    if (const Relationship* doc = find_type(package, "/officeDocument"))
        state.workbook_part = doc->target;
    // The usual place of the workbook part, tried when the package's relationships name none.
    if (state.workbook_part.empty()) state.workbook_part = "xl/workbook.bin";
    if (std::optional<std::string> part = find_part(state.archive, state.workbook_part)) {
        state.workbook_part = std::move(*part);
    } else {
        throw FormatError("The workbook has no part " + util::py_repr(state.workbook_part));
    }
    // Read only after the part's name is settled above, because the relationships are looked up by
    // that name.
    const auto rels = read_relationships(state.archive, state.workbook_part);
    if (const Relationship* styles = find_type(rels, "/styles")) state.styles_part = styles->target;
    if (const Relationship* shared = find_type(rels, "/sharedStrings"))
        state.shared_part = shared->target;
    RecordReader reader(state.archive, state.workbook_part);
    std::uint32_t type = 0;
    std::string_view bytes;
    while (reader.next(type, bytes)) {
        Fields fields(type, bytes);
        if (type == k_workbook_props) {
            // Only the lowest bit of the flags matters here; without it, or without this record,
            // the date system stays d1900.
            if ((fields.u32() & 0x1u) != 0) state.date_system = DateSystem::d1904;
        } else if (type == k_bundle_sheet) {
            SheetEntry entry;
            // Fields have no names and are read by position, so this order of visibility, sheet
            // id, relationship id and name must be kept.
            const std::uint32_t visibility = fields.u32();
            entry.sheet_id = fields.u32();
            const std::string rel_id = fields.wide_text().value_or("");
            entry.name = fields.wide_text().value_or("");
            entry.hidden = visibility != 0;
            const auto rel = std::find_if(rels.begin(), rels.end(),
                                          [&](const Relationship& r) { return r.id == rel_id; });
            // A sheet whose relationship id matches nothing stays in the table without a part, and
            // read_rows refuses it by name.
            if (rel != rels.end()) {
                entry.part = rel->target;
                entry.chart = rel->type.ends_with("/chartsheet");
            }
            state.sheets.push_back(std::move(entry));
        }
    }
}

// The destructor and the moves are defined here because State is incomplete in the header, and
// unique_ptr needs the whole type to delete it. A moved-from workbook has no State, so its other
// methods must not be called.
XlsbWorkbook::~XlsbWorkbook() = default;
XlsbWorkbook::XlsbWorkbook(XlsbWorkbook&&) noexcept = default;
XlsbWorkbook& XlsbWorkbook::operator=(XlsbWorkbook&&) noexcept = default;

const std::vector<SheetEntry>& XlsbWorkbook::sheets() const { return state_->sheets; }
DateSystem XlsbWorkbook::date_system() const { return state_->date_system; }

std::vector<Row> XlsbWorkbook::read_rows(const SheetEntry& entry) {
    State& state = *state_;
    if (entry.part.empty() || !state.archive.find(entry.part)) {
        throw FormatError("The workbook has no part for the sheet " + util::py_repr(entry.name));
    }
    state.read_details();
    // Keyed by row index, so the result comes out in ascending order even if the part's rows do
    // not, and a row given twice has its cells merged.
    std::map<std::int64_t, std::vector<Cell>> rows;
    // Cell records carry a column but no row; they belong to the latest row header, or to row 0 if
    // none came yet.
    std::int64_t row = 0;
    RecordReader reader(state.archive, entry.part);
    std::uint32_t type = 0;
    std::string_view bytes;
    bool complete = false;
    while (reader.next(type, bytes)) {
        // Reading stops here, so records after the sheet data are neither decoded nor checked.
        if (type == k_end_sheet_data) {
            complete = true;
            break;
        }
        Fields fields(type, bytes);
        if (type == k_row_header) {
            row = fields.u32();
            if (row >= k_max_rows) throw FormatError("A row lies beyond the sheet's last row");
            continue;
        }
        // The cell records have the consecutive types 1 to 11, with rich text apart at 62. A new
        // cell type must be let in here as well as handled in the switch.
        const bool cell_record =
            (type >= k_cell_blank && type <= k_formula_error) || type == k_cell_rich_text;
        if (!cell_record) continue;
        const std::uint32_t column = fields.u32();
        // The style index is the low 24 bits; the top byte is masked off: 0x01000005 means style
        // 5.
        const std::uint32_t style = fields.u32() & 0xFFFFFFu;
        // Checked before the row is resized below, so that a damaged column number cannot ask for
        // a huge row.
        if (column >= k_max_columns) {
            throw FormatError("A cell lies beyond the sheet's last column");
        }
        Cell cell;
        switch (type) {
            // The cell stays empty but is still stored, so it replaces an earlier cell at the same
            // column.
            case k_cell_blank:
                break;
            case k_cell_rk:
                cell = state.number_cell(rk_number(fields.u32()), style);
                break;
            case k_cell_real:
            case k_formula_number:
                cell = state.number_cell(fields.f64(), style);
                break;
            case k_cell_error:
            case k_formula_error:
                cell.kind = CellKind::error;
                cell.text = error_name(fields.u8());
                break;
            case k_cell_bool:
            case k_formula_bool:
                cell.kind = CellKind::boolean;
                cell.number = fields.u8() != 0 ? 1 : 0;
                break;
            case k_cell_shared: {
                const std::uint32_t index = fields.u32();
                // Also met when the workbook has no shared texts part, as the table is then empty
                // and no index fits.
                if (index >= state.shared.size()) {
                    throw FormatError("A cell refers to the shared text " + std::to_string(index) +
                                      ", which the workbook does not hold");
                }
                cell.kind = CellKind::text;
                cell.text = state.shared[index];
                break;
            }
            // Rich text has one byte ahead of its text. Once that is taken, the layout matches the
            // plain texts, hence the fall-through.
            case k_cell_rich_text:
                (void)fields.u8();
                [[fallthrough]];
            default:  // texts of cells and of formulas
                cell.kind = CellKind::text;
                cell.text = fields.wide_text().value_or("");
                break;
        }
        std::vector<Cell>& cells = rows[row];
        // Columns left out become empty cells: column 4 in a new row makes five cells, the first
        // four empty. The row never shrinks here, and a repeated column keeps its last cell.
        if (cells.size() <= column) cells.resize(column + 1);
        cells[column] = std::move(cell);
    }
    // Every sheet part ends its cells with the end of its sheet data: a part without it lost
    // its end.
    if (!complete) {
        throw FormatError("The workbook part " + util::py_repr(entry.part) + " is cut short");
    }
    std::vector<Row> out;
    out.reserve(rows.size());
    // Trailing empty cells are trimmed and rows left with none are dropped. The gaps are not
    // filled, so a caller must go by each row's index and not by its position in the result.
    for (auto& [index, cells] : rows) {
        while (!cells.empty() && cells.back().empty()) cells.pop_back();
        if (cells.empty()) continue;
        out.push_back(Row{index, std::move(cells)});
    }
    return out;
}

}  // namespace vexa::workbook

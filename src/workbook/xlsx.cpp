#include "workbook/xlsx.hpp"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "util/ascii.hpp"
#include "util/datetime.hpp"
#include "util/text_forms.hpp"
#include "util/utf8.hpp"
#include "workbook/package.hpp"
#include "xml/issue.hpp"
#include "xml/reader.hpp"
#include "zip/read_ahead.hpp"

namespace vexa::workbook {

namespace {

// The parts that hold no cells are read whole into memory while they are parsed; they are kept
// to sizes no real workbook comes near.
constexpr std::uint64_t k_max_entry = std::uint64_t{2} << 30;

constexpr std::string_view k_rel_office_document = "/officeDocument";
constexpr std::string_view k_rel_worksheet = "/worksheet";
constexpr std::string_view k_rel_chartsheet = "/chartsheet";
constexpr std::string_view k_rel_dialogsheet = "/dialogsheet";
constexpr std::string_view k_rel_macrosheet = "/xlMacrosheet";
constexpr std::string_view k_rel_styles = "/styles";
constexpr std::string_view k_rel_shared_strings = "/sharedStrings";

// The two namespaces of the relationship ids in the workbook part (transitional, strict).
constexpr std::string_view k_ns_rel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view k_ns_rel_strict =
    "http://purl.oclc.org/ooxml/officeDocument/relationships";

bool is_element(const xml::StreamReader& xml) { return xml.node_type() == XML_READER_TYPE_ELEMENT; }
bool is_end(const xml::StreamReader& xml) { return xml.node_type() == XML_READER_TYPE_END_ELEMENT; }

// The texts inside the current element, up to its end (the reader stays on the end).
std::string element_text(xml::StreamReader& xml) {
    std::string out;
    if (xml.is_empty_element()) return out;
    const int depth = xml.depth();
    while (xml.read()) {
        const int type = xml.node_type();
        if (type == XML_READER_TYPE_END_ELEMENT) {
            if (xml.depth() == depth) break;
        } else if (type != XML_READER_TYPE_ELEMENT) {
            out.append(xml.value());
        }
    }
    return out;
}

std::optional<std::int64_t> to_integer(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_true(std::string_view text) { return text == "1" || text == "true" || text == "on"; }

// Whether an element's name is `literal`: a comparison the compiler unrolls, for the handlers
// that look at every element of a large part.
template <std::size_t N>
bool is_named(std::string_view name, const char (&literal)[N]) {
    if (name.size() != N - 1) return false;
    for (std::size_t i = 0; i + 1 < N; ++i)
        if (name[i] != literal[i]) return false;
    return true;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

zip::Limits workbook_limits() {
    zip::Limits limits;
    limits.max_entry_size = k_max_entry;
    limits.max_total_size = std::uint64_t{8} << 30;
    return limits;
}

std::optional<CellRef> parse_cell_ref(std::string_view ref) {
    std::size_t i = 0;
    std::int64_t column = 0;
    while (i < ref.size() && ref[i] == '$') ++i;
    const std::size_t letters = i;
    while (i < ref.size()) {
        char c = ref[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        column = column * 26 + (c - 'A' + 1);
        if (column > k_max_columns) return std::nullopt;
        ++i;
    }
    if (i == letters) return std::nullopt;
    if (i < ref.size() && ref[i] == '$') ++i;
    const std::size_t digits = i;
    std::int64_t row = 0;
    while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
        row = row * 10 + (ref[i] - '0');
        if (row > k_max_rows) return std::nullopt;
        ++i;
    }
    if (i == digits || i != ref.size() || row == 0) return std::nullopt;
    return CellRef{column - 1, row - 1};
}

std::string decode_escapes(std::string_view text) {
    if (text.find("_x") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_' &&
            is_hex(text[i + 2]) && is_hex(text[i + 3]) && is_hex(text[i + 4]) &&
            is_hex(text[i + 5])) {
            unsigned code = 0;
            std::from_chars(text.data() + i + 2, text.data() + i + 6, code, 16);
            // Surrogate halves are no characters of their own; they stay as written.
            if (code < 0xD800 || code > 0xDFFF) {
                util::append_utf8(out, static_cast<char32_t>(code));
                i += 6;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

void FormulaMap::set(const std::string& ref, std::optional<std::string> formula) {
    const auto [it, added] = index_.try_emplace(ref, items.size());
    if (added) {
        items.emplace_back(ref, std::move(formula));
    } else {
        items[it->second].second = std::move(formula);
    }
}

// ---- the workbook ----

struct Workbook::State {
    zip::Archive archive;
    std::string workbook_part;
    std::vector<SheetEntry> sheets;
    DateSystem date_system = DateSystem::d1900;
    std::string styles_part;
    std::string shared_strings_part;
    // Read when a sheet is first read.
    bool details_read = false;
    std::vector<FormatKind> formats;  // by cell style index
    std::vector<std::string> shared_strings;

    explicit State(const std::filesystem::path& path) : archive(path, workbook_limits()) {}

    void read_details();
};

namespace {

void read_styles(zip::Archive& archive, const std::string& part, std::vector<FormatKind>& out) {
    if (part.empty() || !archive.find(part)) return;
    auto reader = open_part(archive, part);
    xml::StreamReader& xml = reader->xml;
    std::unordered_map<std::int64_t, FormatKind> custom;
    bool in_cell_xfs = false;
    while (xml.read()) {
        if (is_end(xml)) {
            if (xml.local_name() == "cellXfs") in_cell_xfs = false;
            continue;
        }
        if (!is_element(xml)) continue;
        const std::string_view name = xml.local_name();
        if (name == "numFmt") {
            const auto id = to_integer(xml.attribute("numFmtId").value_or(""));
            if (id) custom[*id] = custom_format_kind(xml.attribute("formatCode").value_or(""));
        } else if (name == "cellXfs") {
            in_cell_xfs = !xml.is_empty_element();
        } else if (name == "xf" && in_cell_xfs) {
            const std::int64_t id = to_integer(xml.attribute("numFmtId").value_or("0")).value_or(0);
            const auto found = custom.find(id);
            out.push_back(found != custom.end() ? found->second : builtin_format_kind(id));
        }
    }
}

// The texts of an <si> or <is> element, gathered from its events: its <t> texts and those of
// its runs, phonetic runs left out, _xHHHH_ escapes decoded.
class RichText {
  public:
    bool active() const { return depth_ >= 0; }
    //! Starts on the element at `depth`.
    void begin(int depth) {
        depth_ = depth;
        t_depth_ = phonetic_depth_ = -1;
        text_.clear();
    }
    void start(std::string_view name, int depth) {
        if (t_depth_ >= 0 || phonetic_depth_ >= 0) return;
        if (is_named(name, "rPh")) {
            phonetic_depth_ = depth;
        } else if (is_named(name, "t")) {
            t_depth_ = depth;
        }
    }
    //! True when the element itself ended; its text is then text().
    bool end(int depth) {
        if (depth == t_depth_) t_depth_ = -1;
        if (depth == phonetic_depth_) phonetic_depth_ = -1;
        if (depth != depth_) return false;
        depth_ = -1;
        if (text_.find("_x") != std::string::npos) text_ = decode_escapes(text_);
        return true;
    }
    void add(std::string_view piece) {
        if (t_depth_ >= 0) text_.append(piece);
    }
    std::string& text() { return text_; }

  private:
    int depth_ = -1, t_depth_ = -1, phonetic_depth_ = -1;
    std::string text_;
};

class SharedStrings final : public xml::EventHandler {
  public:
    explicit SharedStrings(std::vector<std::string>& out) : out_(out) {}

    void start_element(std::string_view name, std::string_view,
                       std::span<const xml::EventAttribute>) override {
        const int depth = depth_++;
        if (item_.active()) {
            item_.start(name, depth);
        } else if (is_named(name, "si")) {
            item_.begin(depth);
        }
    }
    void end_element(std::string_view, std::string_view) override {
        const int depth = --depth_;
        if (item_.active() && item_.end(depth)) out_.push_back(std::move(item_.text()));
    }
    void text(std::string_view piece) override {
        if (item_.active()) item_.add(piece);
    }

  private:
    std::vector<std::string>& out_;
    int depth_ = 0;
    RichText item_;
};

void read_shared_strings(zip::Archive& archive, const std::string& part,
                         std::vector<std::string>& out) {
    if (part.empty() || !archive.find(part)) return;
    SharedStrings handler(out);
    auto reader = open_part_events(archive, part, handler);
    while (reader->xml.feed()) {
    }
}

}  // namespace

void Workbook::State::read_details() {
    if (details_read) return;
    read_styles(archive, styles_part, formats);
    read_shared_strings(archive, shared_strings_part, shared_strings);
    details_read = true;
}

namespace {

// Encrypted workbooks are no zip packages but compound files holding the encrypted package.
bool is_compound_file(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    unsigned char magic[8] = {};
    const std::size_t got = std::fread(magic, 1, sizeof magic, file);
    std::fclose(file);
    static constexpr unsigned char k_magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    return got == sizeof magic && std::memcmp(magic, k_magic, sizeof magic) == 0;
}

}  // namespace

Workbook::Workbook(const std::filesystem::path& path) {
    try {
        state_ = std::make_shared<State>(path);
    } catch (const zip::BadZipFile&) {
        if (is_compound_file(path)) {
            throw FormatError(
                "The workbook is encrypted (protected with a password) or is an old binary "
                "workbook, and cannot be read");
        }
        throw;
    }
    State& state = *state_;
    const std::vector<Relationship> package = read_relationships(state.archive, "");
    if (const Relationship* doc = find_type(package, k_rel_office_document)) {
        state.workbook_part = doc->target;
    } else {
        state.workbook_part = "xl/workbook.xml";
    }
    if (std::optional<std::string> part = find_part(state.archive, state.workbook_part)) {
        state.workbook_part = std::move(*part);
    } else {
        throw FormatError("The file is no workbook: it has no workbook part " +
                          util::py_repr(state.workbook_part));
    }
    const std::vector<Relationship> rels = read_relationships(state.archive, state.workbook_part);
    if (rels.empty()) {
        throw FormatError("The workbook part " + util::py_repr(state.workbook_part) +
                          " has no relationships");
    }
    if (const Relationship* styles = find_type(rels, k_rel_styles))
        state.styles_part = styles->target;
    if (const Relationship* shared = find_type(rels, k_rel_shared_strings))
        state.shared_strings_part = shared->target;

    auto reader = open_part(state.archive, state.workbook_part);
    xml::StreamReader& xml = reader->xml;
    while (xml.read()) {
        if (!is_element(xml)) continue;
        const std::string_view name = xml.local_name();
        if (name == "workbookPr") {
            if (is_true(xml.attribute("date1904").value_or("")))
                state.date_system = DateSystem::d1904;
        } else if (name == "sheet") {
            SheetEntry entry;
            entry.name = xml.attribute("name").value_or("");
            entry.sheet_id = to_integer(xml.attribute("sheetId").value_or("")).value_or(0);
            const std::string state_text = xml.attribute("state").value_or("visible");
            entry.hidden = state_text == "hidden" || state_text == "veryHidden";
            std::optional<std::string> id = xml.attribute("id", k_ns_rel);
            if (!id) id = xml.attribute("id", k_ns_rel_strict);
            for (const Relationship& rel : rels) {
                if (!id || rel.id != *id) continue;
                entry.part = rel.target;
                entry.chart = rel.type.ends_with(k_rel_chartsheet) ||
                              rel.type.ends_with(k_rel_dialogsheet) ||
                              rel.type.ends_with(k_rel_macrosheet);
                if (!rel.type.ends_with(k_rel_worksheet) && !entry.chart) entry.part.clear();
            }
            state.sheets.push_back(std::move(entry));
        }
    }
}

Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

const std::vector<SheetEntry>& Workbook::sheets() const { return state_->sheets; }
DateSystem Workbook::date_system() const { return state_->date_system; }

const SheetEntry* Workbook::find_sheet(std::string_view name) const {
    for (const SheetEntry& entry : state_->sheets)
        if (entry.name == name) return &entry;
    return nullptr;
}

const SheetEntry* Workbook::find_sheet_id(std::int64_t sheet_id) const {
    for (const SheetEntry& entry : state_->sheets)
        if (entry.sheet_id == sheet_id) return &entry;
    return nullptr;
}

std::string Workbook::workbook_part_bytes() {
    return state_->archive.read(state_->workbook_part, 16 << 20);
}

namespace {

const SheetEntry& sheet_or_fail(const Workbook& workbook, std::string_view name) {
    const SheetEntry* entry = workbook.find_sheet(name);
    if (entry == nullptr)
        throw FormatError("Worksheet named " + util::py_repr(name) + " not found");
    return *entry;
}

}  // namespace

// ---- the rows of a sheet ----

namespace {

// Up to 15 digits without sign: a whole number below 2^53.
bool is_small_whole(std::string_view text) {
    if (text.empty() || text.size() > 15) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The type attribute of a cell; a type not listed is a number.
enum class CellType : std::uint8_t { number, shared, str, inline_str, boolean, error, date };

CellType cell_type(std::string_view type) {
    if (type == "s") return CellType::shared;
    if (type == "inlineStr") return CellType::inline_str;
    if (type == "str") return CellType::str;
    if (type == "b") return CellType::boolean;
    if (type == "e") return CellType::error;
    if (type == "d") return CellType::date;
    return CellType::number;
}

// A style index as the reader takes it: a negative or unreadable one is 0.
std::size_t style_index(std::string_view text) {
    std::size_t value = 0;
    if (!text.empty() && text.size() <= 18) {
        // Plain digits, as workbooks write them, without a call.
        for (const char c : text) {
            if (c < '0' || c > '9')
                return static_cast<std::size_t>(
                    std::max<std::int64_t>(0, to_integer(text).value_or(0)));
            value = value * 10 + static_cast<std::size_t>(c - '0');
        }
        return value;
    }
    return static_cast<std::size_t>(std::max<std::int64_t>(0, to_integer(text).value_or(0)));
}

// What a cell's value becomes, by its type, its <v> text `value` (when it has one), its inline
// text (when it has one; taken into the cell, which hands its old room back) and its style.
void convert_cell(Cell& cell, CellType type, std::size_t style, std::string& value, bool has_value,
                  bool has_inline, std::string& inline_text, const std::vector<FormatKind>& formats,
                  const std::vector<std::string>& shared_strings, DateSystem system) {
    if (type == CellType::inline_str) {
        if (has_inline) {
            cell.kind = CellKind::text;
            cell.text.swap(inline_text);
        } else if (has_value) {
            cell.kind = CellKind::text;
            cell.text = decode_escapes(value);
        }
        return;
    }
    if (!has_value || value.empty()) return;
    if (type == CellType::shared) {
        const auto index = to_integer(value);
        if (!index || *index < 0 || static_cast<std::size_t>(*index) >= shared_strings.size()) {
            throw FormatError("A cell refers to the shared text " + util::py_repr(value) +
                              ", which the workbook does not have");
        }
        cell.kind = CellKind::text;
        cell.text = shared_strings[static_cast<std::size_t>(*index)];
    } else if (type == CellType::str) {
        cell.kind = CellKind::text;
        cell.text = decode_escapes(value);
    } else if (type == CellType::boolean) {
        cell.kind = CellKind::boolean;
        cell.number = (value == "1" || value == "true" || value == "TRUE") ? 1 : 0;
    } else if (type == CellType::error) {
        cell.kind = CellKind::error;
        cell.text = value;
    } else if (type == CellType::date) {
        const auto parsed = util::parse_datetime(value);
        if (!parsed.value) {
            if (const auto time = util::parse_time(value); time.value) {
                cell.kind = CellKind::time;
                cell.number = static_cast<double>(time.value->micros) /
                              static_cast<double>(util::k_micros_per_day);
                return;
            }
            cell.kind = CellKind::text;
            cell.text = value;
            return;
        }
        const util::DateTime epoch = serial_to_datetime(0, system);
        const util::DateTime stamp = *parsed.value;
        const bool has_time = stamp.time().micros != 0;
        cell.number = static_cast<double>(stamp.micros - epoch.micros) /
                      static_cast<double>(util::k_micros_per_day);
        if (system == DateSystem::d1900 && cell.number >= 60) cell.number += 1;
        cell.kind = has_time ? CellKind::datetime : CellKind::date;
    } else {
        std::string_view text = value;
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        double number = 0;
        if (is_small_whole(text)) {
            // Most numbers of a sheet are whole ones, which a double holds exactly.
            std::int64_t whole = 0;
            for (const char c : text) whole = whole * 10 + (c - '0');
            cell.number = static_cast<double>(whole);
            const FormatKind format = style < formats.size() ? formats[style] : FormatKind::number;
            cell.kind = number_cell_kind(format);
            return;
        }
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
            // Not a number after all: what the cell holds is kept as a text.
            if (!text.empty()) {
                cell.kind = CellKind::text;
                cell.text = value;
            }
            return;
        }
        cell.number = number;
        const FormatKind format = style < formats.size() ? formats[style] : FormatKind::number;
        cell.kind = number_cell_kind(format);
    }
}

std::optional<std::string_view> find_attribute(std::span<const xml::EventAttribute> attributes,
                                               std::string_view name) {
    for (const xml::EventAttribute& attribute : attributes)
        if (attribute.local_name == name && attribute.namespace_uri.empty()) return attribute.value;
    return std::nullopt;
}

// The index of a row whose reference gives `given` (-1: none) after the row `last`: a row
// without a reference or out of order goes on after the one before, so that nothing is lost.
std::int64_t row_after(std::int64_t given, std::int64_t last) {
    return given < 0 ? last + 1 : std::max(given, last + 1);
}

// The rows of a sheet part gathered from its events: the <row> elements inside <sheetData>, the
// <c> elements inside them, the <v> and <is> elements inside those; rows made whole wait in
// `rows` for the reader to take them. The part's events after the end of <sheetData> are not
// read.
class SheetRows final : public xml::EventHandler {
  public:
    SheetRows(const std::vector<FormatKind>& formats,
              const std::vector<std::string>& shared_strings, DateSystem system)
        : formats_(formats), shared_strings_(shared_strings), system_(system) {}

    std::vector<Row> rows;  // rows[0, filled) are whole; rows[filled] is being read
    //! Of each row, the index its reference gives (r - 1), or -1 for a row without one.
    std::vector<std::int64_t> stated;
    std::size_t filled = 0;
    xml::PushReader* reader = nullptr;  // stopped at the end of the data

    //! Empties the rows, keeping the one being read.
    void restart() {
        if (filled > 0 && filled < rows.size()) {
            std::swap(rows[0], rows[filled]);
            std::swap(stated[0], stated[filled]);
        }
        filled = 0;
    }

    void start_element(std::string_view name, std::string_view,
                       std::span<const xml::EventAttribute> attributes) override {
        const int depth = depth_++;
        if (phase_ != Phase::data) {
            if (phase_ == Phase::before && is_named(name, "sheetData")) {
                phase_ = Phase::data;
                data_depth_ = depth;
            }
            return;
        }
        if (row_depth_ < 0) {
            if (is_named(name, "row")) start_row(depth, attributes);
        } else if (cell_depth_ < 0) {
            if (is_named(name, "c")) start_cell(depth, attributes);
        } else if (value_depth_ >= 0) {
        } else if (inline_.active()) {
            inline_.start(name, depth);
        } else if (is_named(name, "v")) {
            value_depth_ = depth;
            value_.clear();
            has_value_ = true;
        } else if (is_named(name, "is")) {
            inline_.begin(depth);
        }
    }

    void end_element(std::string_view, std::string_view) override {
        const int depth = --depth_;
        if (phase_ != Phase::data) return;
        if (cell_depth_ >= 0) {
            if (depth == value_depth_) {
                value_depth_ = -1;
            } else if (inline_.active()) {
                if (inline_.end(depth)) {
                    inline_text_.swap(inline_.text());
                    has_inline_ = true;
                }
            } else if (depth == cell_depth_) {
                end_cell();
            }
        } else if (row_depth_ >= 0) {
            if (depth == row_depth_) end_row();
        } else if (depth == data_depth_) {
            phase_ = Phase::after;
            reader->stop();
        }
    }

    void text(std::string_view piece) override {
        if (value_depth_ >= 0) {
            value_.append(piece);
        } else if (inline_.active()) {
            inline_.add(piece);
        }
    }

  private:
    enum class Phase { before, data, after };

    void start_row(int depth, std::span<const xml::EventAttribute> attributes) {
        std::int64_t index = last_read_ + 1;
        std::int64_t given = -1;
        if (const auto r = find_attribute(attributes, "r")) {
            const auto number = to_integer(*r);
            if (!number || *number < 1 || *number > k_max_rows) {
                throw FormatError("The sheet has a row numbered " + util::py_repr(*r) +
                                  ", outside Excel's 1 to 1048576");
            }
            given = *number - 1;
            index = row_after(given, last_read_);
        }
        if (index >= k_max_rows) throw FormatError("The sheet has more than 1048576 rows");
        last_read_ = index;
        row_depth_ = depth;
        if (rows.size() <= filled) {
            rows.resize(filled + 1);
            stated.resize(filled + 1);
        }
        stated[filled] = given;
        Row& row = rows[filled];
        row.index = index;
        // Cells of the old row are reused, texts keeping their room.
        used_ = 0;
        column_ = 0;
    }

    void start_cell(int depth, std::span<const xml::EventAttribute> attributes) {
        Row& row = rows[filled];
        // The attributes in one pass (each the first of its name, as find_attribute has it).
        std::optional<std::string_view> r, t, s;
        for (const xml::EventAttribute& attribute : attributes) {
            if (attribute.local_name.size() != 1 || !attribute.namespace_uri.empty()) continue;
            std::optional<std::string_view>* slot = nullptr;
            switch (attribute.local_name[0]) {
                case 'r':
                    slot = &r;
                    break;
                case 't':
                    slot = &t;
                    break;
                case 's':
                    slot = &s;
                    break;
                default:
                    continue;
            }
            if (!*slot) *slot = attribute.value;
        }
        if (r) {
            const auto ref = parse_cell_ref(*r);
            if (!ref) {
                throw FormatError("The sheet has a cell reference " + util::py_repr(*r) +
                                  " outside Excel's columns A to XFD and rows 1 to 1048576");
            }
            // A cell left of the one before goes on after it.
            column_ = std::max(ref->column, column_);
        }
        if (column_ >= k_max_columns) {
            throw FormatError("Row " + std::to_string(row.index + 1) +
                              " has cells beyond Excel's 16384 columns");
        }
        const auto at = static_cast<std::size_t>(column_);
        if (row.cells.size() <= at) row.cells.resize(at + 1);
        for (std::size_t j = used_; j < at; ++j) row.cells[j].clear();
        cell_depth_ = depth;
        type_ = cell_type(t.value_or("n"));
        style_ = s ? style_index(*s) : 0;
        has_value_ = false;
        has_inline_ = false;
    }

    void end_cell() {
        Row& row = rows[filled];
        Cell& cell = row.cells[static_cast<std::size_t>(column_)];
        cell.clear();
        convert_cell(cell, type_, style_, value_, has_value_, has_inline_, inline_text_, formats_,
                     shared_strings_, system_);
        cell_depth_ = -1;
        used_ = static_cast<std::size_t>(column_) + 1;
        ++column_;
    }

    void end_row() {
        Row& row = rows[filled];
        // Trailing empty cells do not count.
        while (used_ > 0 && row.cells[used_ - 1].empty()) --used_;
        row.cells.resize(used_);
        row_depth_ = -1;
        ++filled;
    }

    const std::vector<FormatKind>& formats_;
    const std::vector<std::string>& shared_strings_;
    const DateSystem system_;
    Phase phase_ = Phase::before;
    int depth_ = 0;
    int data_depth_ = -1, row_depth_ = -1, cell_depth_ = -1, value_depth_ = -1;
    std::int64_t last_read_ = -1;  // the last row read from the part
    std::size_t used_ = 0;         // cells of the row in hand set so far
    std::int64_t column_ = 0;      // of the cell in hand
    CellType type_ = CellType::number;
    std::size_t style_ = 0;
    std::string value_;  // the <v> text of the cell in hand
    bool has_value_ = false;
    RichText inline_;
    std::string inline_text_;  // of the cell in hand, when has_inline_
    bool has_inline_ = false;
};

// ---- large sheets read by several threads ----

// Sheet parts from this size on are read by several threads when their every row is wanted.
constexpr std::uint64_t k_chunked_part_bytes = std::uint64_t{4} << 20;
// The size of the pieces they are cut into, and how far ahead of the cutting the part is
// unpacked (in pieces of 64 KiB), so that unpacking goes on while the workers read.
constexpr std::size_t k_chunk_bytes = std::size_t{1} << 20;
constexpr std::size_t k_pieces_ahead = 64;
// What a piece may grow to while no row starts in it, and what the part's start may take until
// its first row; past either the part is read in order.
constexpr std::size_t k_max_chunk_bytes = std::size_t{256} << 20;
constexpr std::size_t k_max_prolog_bytes = std::size_t{16} << 20;

// The parallel road met something it does not read the way the ordered one does; the ordered
// road takes over.
struct GiveUp {};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view local_part(std::string_view qname) {
    const std::size_t colon = qname.find(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// One piece of a sheet part as a document of its own: `prefix`, body[begin, end), `suffix` (the
// views are of its splitter's, which outlives the piece).
struct Piece {
    std::string_view prefix;
    std::string body;
    std::size_t begin = 0, end = 0;
    std::string_view suffix;
};

// Cuts a sheet part's bytes into pieces that each start with a row's start tag, and makes each a
// small document of its own: the start tags of the sheet data and of the elements around it
// (with their namespace declarations) before it, their end tags after it. The first piece keeps
// the part's own start, the last its own end.
//
// A cut is only looked for at the text "<row " (with the rows' own prefix); one that is no row's
// start after all (inside a comment or CDATA, or deeper in a row) leaves a piece that is not
// well-formed, so its reading fails and the ordered road reads the part instead: a wrong cut
// never changes a row.
class RowSplitter {
  public:
    explicit RowSplitter(std::unique_ptr<zip::ReadAhead> entry) : entry_(std::move(entry)) {}

    //! Reads the part up to its first row; false when it does not have the plain form the
    //! pieces need (an encoding other than UTF-8, a document type, a comment or processing
    //! instruction before the data, no row in the data).
    bool prepare() {
        std::size_t at = 0;
        if (!fill(8)) return false;
        if (pending_.starts_with("\xEF\xBB\xBF")) at = 3;
        if (pending_.compare(at, 5, "<?xml") == 0) {
            const std::size_t end = find("?>", at);
            if (end == std::string::npos) return false;
            const std::string declaration = util::ascii_lower(pending_.substr(at, end - at));
            const std::size_t encoding = declaration.find("encoding");
            if (encoding != std::string::npos &&
                declaration.find("utf-8", encoding) == std::string::npos)
                return false;
            at = end + 2;
        }
        std::vector<std::pair<std::string, std::string>> open;  // qname, start tag
        while (true) {
            const std::size_t lt = find("<", at);
            if (lt == std::string::npos || !fill(lt + 2)) return false;
            const char next = pending_[lt + 1];
            if (next == '!' || next == '?') return false;
            std::size_t end = 0;
            if (!tag_end(lt, end)) return false;
            if (next == '/') {
                const std::string_view name = tag_name(lt + 2);
                if (open.empty() || open.back().first != name) return false;
                open.pop_back();
                at = end + 1;
                continue;
            }
            const std::string name(tag_name(lt + 1));
            if (name.empty()) return false;
            if (!open.empty() && local_part(open.back().first) == "sheetData") {
                // The first element of the data: a row, whose prefix every row shares.
                if (local_part(name) != "row" || pending_[end - 1] == '/') return false;
                row_tag_ = "<" + name;
                data_end_tag_ = "</" + open.back().first;
                for (const auto& [qname, tag] : open) prefix_ += tag;
                for (auto it = open.rbegin(); it != open.rend(); ++it)
                    suffix_ += "</" + it->first + ">";
                first_row_ = lt;
                return true;
            }
            const bool empty = pending_[end - 1] == '/';
            // An empty sheet data holds no rows: the ordered road has them soon.
            if (empty && local_part(name) == "sheetData") return false;
            if (!empty) open.emplace_back(name, pending_.substr(lt, end + 1 - lt));
            at = end + 1;
        }
    }

    //! The next piece as a document of its own; false after the last. Throws what reading the
    //! part throws.
    bool next(Piece& piece) {
        if (done_) return false;
        // The next cut: the first row start tag a piece's size after this piece's start.
        std::size_t from =
            first_ ? std::max(k_chunk_bytes, first_row_ + 1) : start_ + k_chunk_bytes;
        std::size_t cut = std::string::npos;
        while (cut == std::string::npos) {
            const std::size_t found =
                from < pending_.size() ? pending_.find(row_tag_, from) : std::string::npos;
            if (found != std::string::npos && found + row_tag_.size() < pending_.size()) {
                const char after = pending_[found + row_tag_.size()];
                if (is_blank(after) || after == '>' || after == '/') {
                    cut = found;
                } else {
                    from = found + 1;
                }
                continue;
            }
            // A tag may begin in the last bytes read: the search goes on from there.
            if (found != std::string::npos) {
                from = found;
            } else if (pending_.size() >= row_tag_.size()) {
                from = std::max(from, pending_.size() - row_tag_.size() + 1);
            }
            if (pending_.size() - start_ > k_max_chunk_bytes) throw GiveUp{};
            if (!more()) break;
        }
        // The piece takes the bytes read; what follows the cut starts the next one.
        piece.prefix = first_ ? std::string_view() : std::string_view(prefix_);
        piece.begin = start_;
        piece.body = std::move(pending_);
        first_ = false;
        if (cut == std::string::npos) {
            piece.end = piece.body.size();
            piece.suffix = {};
            done_ = true;
            return true;
        }
        piece.suffix = suffix_;
        // Past the data's end tag a "<row" is no row of the sheet (an extension's, say): the
        // piece that holds the end tag is the last, and ends there.
        const std::size_t data_end = find_data_end(piece.body, piece.begin, cut);
        if (data_end != std::string::npos) {
            piece.end = data_end;
            done_ = true;
            return true;
        }
        piece.end = cut;
        pending_.reserve(k_chunk_bytes + (std::size_t{1} << 18));
        pending_.assign(piece.body, cut);
        start_ = 0;
        return true;
    }

  private:
    // Where the data's end tag starts in body[from, to), or npos. Searched by skips, as the
    // data's texts hold many a '<'.
    std::size_t find_data_end(const std::string& body, std::size_t from, std::size_t to) const {
        const std::boyer_moore_horspool_searcher searcher(data_end_tag_.begin(),
                                                          data_end_tag_.end());
        auto at = body.begin() + static_cast<std::ptrdiff_t>(from);
        const auto end = body.begin() + static_cast<std::ptrdiff_t>(to);
        while (true) {
            const auto found = std::search(at, end, searcher);
            if (found == end) return std::string::npos;
            const auto index = static_cast<std::size_t>(found - body.begin());
            const std::size_t after = index + data_end_tag_.size();
            if (after < body.size() && (is_blank(body[after]) || body[after] == '>')) return index;
            at = found + 1;
        }
    }
    // Reads on until the part's bytes reach `size` (or its end); false when they do not.
    bool fill(std::size_t size) {
        while (pending_.size() < size)
            if (!more()) return false;
        return true;
    }
    bool more() {
        if (ended_) return false;
        if (pending_.size() > k_max_prolog_bytes && row_tag_.empty()) throw GiveUp{};
        ended_ = entry_->read_into(pending_) == 0;
        return !ended_;
    }
    // The first `what` at or after `at`, reading on as needed.
    std::size_t find(std::string_view what, std::size_t at) {
        while (true) {
            const std::size_t found = pending_.find(what, at);
            if (found != std::string::npos) return found;
            if (!more()) return std::string::npos;
        }
    }
    // The '>' that ends the tag at `lt`, past quoted values.
    bool tag_end(std::size_t lt, std::size_t& end) {
        char quote = 0;
        for (std::size_t i = lt + 1;; ++i) {
            if (!fill(i + 1)) return false;
            const char c = pending_[i];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                end = i;
                return true;
            } else if (c == '<') {
                return false;
            }
        }
    }
    std::string_view tag_name(std::size_t at) const {
        std::size_t end = at;
        while (end < pending_.size() && !is_blank(pending_[end]) && pending_[end] != '>' &&
               pending_[end] != '/')
            ++end;
        return std::string_view(pending_).substr(at, end - at);
    }

    std::unique_ptr<zip::ReadAhead> entry_;
    std::string pending_;  // the part's bytes read and not cut off yet, the next piece's first
    std::size_t start_ = 0;
    std::size_t first_row_ = 0;  // where the first row starts, in the first piece
    std::string row_tag_;        // "<row" with the rows' prefix
    std::string data_end_tag_;   // "</sheetData" with its prefix
    std::string prefix_, suffix_;
    bool first_ = true, done_ = false, ended_ = false;
};

// The rows of one piece, and whether reading it failed after them.
struct PieceRows {
    std::vector<Row> rows;  // [0, count) are the piece's; the rest are room for a later one
    std::vector<std::int64_t> stated;
    std::size_t count = 0;
    bool failed = false;
};

// Reads `piece` into `out`, reusing the room its rows have.
void read_piece(const Piece& piece, const std::vector<FormatKind>& formats,
                const std::vector<std::string>& shared_strings, DateSystem system, PieceRows& out) {
    SheetRows handler(formats, shared_strings, system);
    handler.rows = std::move(out.rows);
    handler.stated = std::move(out.stated);
    const std::string_view parts[] = {
        piece.prefix, std::string_view(piece.body).substr(piece.begin, piece.end - piece.begin),
        piece.suffix};
    std::size_t part = 0, offset = 0;
    const auto source = [&](char* buffer, std::size_t size) {
        while (part < std::size(parts) && offset == parts[part].size()) {
            ++part;
            offset = 0;
        }
        if (part == std::size(parts)) return std::size_t{0};
        const std::size_t count = std::min(size, parts[part].size() - offset);
        std::memcpy(buffer, parts[part].data() + offset, count);
        offset += count;
        return count;
    };
    xml::PushReader reader(source, handler, [&] {
        part = offset = 0;
        return xml::PushReader::Source(source);
    });
    handler.reader = &reader;
    out.failed = false;
    try {
        while (reader.feed()) {
        }
    } catch (...) {
        out.failed = true;
    }
    out.count = handler.filled;
    out.rows = std::move(handler.rows);
    out.stated = std::move(handler.stated);
}

// The rows of a large sheet part, its pieces read by worker threads a few pieces ahead of the
// reader, handed out in the part's order with the indexes the ordered road gives them. Throws
// GiveUp where that road must take over (a piece that could not be read, a row past Excel's
// last): the rows handed out until then are the ones it hands out first.
class ChunkedRows {
  public:
    ChunkedRows(std::unique_ptr<RowSplitter> splitter, const std::vector<FormatKind>& formats,
                const std::vector<std::string>& shared_strings, DateSystem system, unsigned workers)
        : splitter_(std::move(splitter)),
          formats_(formats),
          shared_strings_(shared_strings),
          system_(system),
          ahead_(2 * std::size_t{workers}) {
        try {
            for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
            // No thread to spare: the threads started must end before their members go.
            stop_workers();
            throw;
        }
    }
    ~ChunkedRows() { stop_workers(); }
    ChunkedRows(const ChunkedRows&) = delete;
    ChunkedRows& operator=(const ChunkedRows&) = delete;

    bool next(Row& row) {
        while (position_ == current_.count) {
            if (current_.failed) throw GiveUp{};
            std::unique_lock lock(mutex_);
            if (spare_.size() < ahead_) spare_.push_back(std::move(current_));
            changed_.wait(lock, [&] {
                return broken_ || (!slots_.empty() && slots_.front().ready) ||
                       (slots_.empty() && split_done_);
            });
            if (broken_) throw GiveUp{};
            if (slots_.empty()) {
                if (split_failed_) throw GiveUp{};
                return false;
            }
            current_ = std::move(slots_.front().rows);
            slots_.pop_front();
            ++first_slot_;
            position_ = 0;
            lock.unlock();
            changed_.notify_all();
        }
        const std::int64_t index = row_after(current_.stated[position_], last_);
        if (index >= k_max_rows) throw GiveUp{};
        std::swap(row, current_.rows[position_++]);
        row.index = last_ = index;
        return true;
    }

  private:
    struct Slot {
        bool ready = false;
        PieceRows rows;
    };

    void stop_workers() {
        {
            const std::scoped_lock lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    void work() {
        try {
            work_on();
        } catch (...) {
            // Out of memory, say: the ordered road takes over, or fails there for good.
            {
                const std::scoped_lock lock(mutex_);
                broken_ = true;
            }
            changed_.notify_all();
        }
    }

    void work_on() {
        while (true) {
            std::unique_lock split(split_mutex_);
            Piece piece;
            std::size_t id = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] {
                    return stop_ || split_done_ || next_piece_ < first_slot_ + ahead_;
                });
                if (stop_ || split_done_) return;
            }
            bool have = false, failed = false;
            try {
                have = splitter_->next(piece);
            } catch (...) {
                failed = true;
            }
            PieceRows rows;
            {
                const std::scoped_lock lock(mutex_);
                if (!have) {
                    split_done_ = true;
                    split_failed_ = failed;
                } else {
                    id = next_piece_++;
                    slots_.emplace_back();
                    if (!spare_.empty()) {
                        rows = std::move(spare_.back());
                        spare_.pop_back();
                    }
                }
            }
            split.unlock();
            if (!have) {
                changed_.notify_all();
                return;
            }
            read_piece(piece, formats_, shared_strings_, system_, rows);
            {
                const std::scoped_lock lock(mutex_);
                Slot& slot = slots_[id - first_slot_];
                slot.rows = std::move(rows);
                slot.ready = true;
            }
            changed_.notify_all();
        }
    }

    std::unique_ptr<RowSplitter> splitter_;  // used under split_mutex_
    const std::vector<FormatKind>& formats_;
    const std::vector<std::string>& shared_strings_;
    const DateSystem system_;
    const std::size_t ahead_;  // pieces read ahead of the one handed out
    std::mutex split_mutex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    std::deque<Slot> slots_;        // of the pieces first_slot_, first_slot_ + 1, ...
    std::vector<PieceRows> spare_;  // read out, their rows' room kept for later pieces
    std::size_t first_slot_ = 0;
    std::size_t next_piece_ = 0;
    bool split_done_ = false, split_failed_ = false, stop_ = false;
    bool broken_ = false;  // a worker failed outside its piece
    // The reader's own:
    PieceRows current_;
    std::size_t position_ = 0;
    std::int64_t last_ = -1;
    std::vector<std::thread> threads_;  // last: start when everything else is there
};

// A few threads: unpacking the part, the rows' consumer and DuckDB want theirs too.
unsigned piece_workers() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

}  // namespace

struct SheetReader::State {
    std::shared_ptr<Workbook::State> workbook;
    std::string part_name;                 // empty for a sheet without cells
    std::unique_ptr<ChunkedRows> chunked;  // the parallel road, while it holds
    std::int64_t delivered = 0;            // rows it handed out
    std::unique_ptr<SheetRows> rows;       // the ordered road
    std::unique_ptr<PartEvents> part;      // reads into `rows`
    std::size_t taken = 0;                 // rows->rows[taken, filled) wait to be handed out
    std::exception_ptr failure;            // met after rows that were still to be handed out
    bool done = false;
    std::int64_t next_index = 0;  // the row handed out next
    Row pending;
    bool has_pending = false;

    //! Starts the ordered road at the part's start.
    void read_in_order() {
        rows = std::make_unique<SheetRows>(workbook->formats, workbook->shared_strings,
                                           workbook->date_system);
        part = open_part_events(workbook->archive, part_name, *rows);
        rows->reader = &part->xml;
    }
    bool read_row(Row& row);
    bool read_row_in_order(Row& row);
};

SheetReader::SheetReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
SheetReader::~SheetReader() = default;
SheetReader::SheetReader(SheetReader&&) noexcept = default;
SheetReader& SheetReader::operator=(SheetReader&&) noexcept = default;

SheetReader Workbook::read_sheet(std::string_view name, bool whole) {
    const SheetEntry& entry = sheet_or_fail(*this, name);
    state_->read_details();
    auto state = std::make_unique<SheetReader::State>();
    state->workbook = state_;
    if (!entry.chart) {
        if (entry.part.empty()) {
            throw FormatError("The sheet " + util::py_repr(name) + " has no part in the workbook");
        }
        state->part_name = entry.part;
        const std::optional<zip::EntryInfo> info = state_->archive.find(entry.part);
        const unsigned workers = piece_workers();
        if (whole && workers > 1 && info && info->size >= k_chunked_part_bytes) {
            auto splitter = std::make_unique<RowSplitter>(
                std::make_unique<zip::ReadAhead>(state_->archive.open(entry.part), k_pieces_ahead));
            bool plain = false;
            try {
                plain = splitter->prepare();
            } catch (const GiveUp&) {
            } catch (const zip::BadZipFile&) {
                // The ordered road meets it again, at its place among the rows.
            }
            if (plain) {
                try {
                    state->chunked = std::make_unique<ChunkedRows>(
                        std::move(splitter), state_->formats, state_->shared_strings,
                        state_->date_system, workers);
                } catch (const std::system_error&) {
                    // No threads to be had: the ordered road reads the sheet alone.
                }
            }
        }
        if (!state->chunked) state->read_in_order();
    }
    return SheetReader(std::move(state));
}

bool SheetReader::next(Row& row) {
    State& state = *state_;
    if (!state.has_pending) {
        if (state.done || !state.read_row(state.pending)) {
            state.done = true;
            return false;
        }
        state.has_pending = true;
    }
    if (state.pending.index > state.next_index) {
        row.index = state.next_index++;
        row.cells.clear();
        return true;
    }
    std::swap(row, state.pending);
    row.index = state.next_index++;
    state.has_pending = false;
    return true;
}

bool SheetReader::State::read_row(Row& row) {
    if (chunked) {
        try {
            if (!chunked->next(row)) return false;
            ++delivered;
            return true;
        } catch (const GiveUp&) {
            // The ordered road reads the part from its start and goes on after the rows handed
            // out, meeting what stopped the parallel one at its place.
            chunked.reset();
            read_in_order();
            Row skipped;
            for (std::int64_t i = 0; i < delivered; ++i)
                if (!read_row_in_order(skipped)) return false;
        }
    }
    return read_row_in_order(row);
}

bool SheetReader::State::read_row_in_order(Row& row) {
    if (!rows) return false;
    if (taken == rows->filled) {
        // The part is parsed a piece at a time; the rows a piece completes wait here, and a
        // failure in the piece comes after the rows before it.
        taken = 0;
        rows->restart();
        while (rows->filled == 0) {
            if (failure) std::rethrow_exception(failure);
            try {
                if (!part->xml.feed()) break;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (rows->filled == 0) return false;
    }
    // The row handed out before takes the place, so that its cells are reused.
    std::swap(row, rows->rows[taken++]);
    return true;
}

// ---- formulas ----

FormulaMap Workbook::read_formulas(std::string_view name,
                                   const std::function<void(FormulaEvent)>& observe) {
    const SheetEntry& entry = sheet_or_fail(*this, name);
    FormulaMap out;
    if (entry.chart) return out;
    if (entry.part.empty()) {
        throw FormatError("The sheet " + util::py_repr(name) + " has no part in the workbook");
    }
    auto part = open_part(state_->archive, entry.part);
    xml::StreamReader& xml = part->xml;
    std::unordered_map<std::string, std::string> shared;
    std::vector<std::optional<std::string>> refs;  // the r attribute of each open element
    const xml::StreamReader::Session session(xml);
    while (xml.read()) {
        if (!is_element(xml)) continue;
        const auto depth = static_cast<std::size_t>(xml.depth());
        if (refs.size() <= depth) refs.resize(depth + 1);
        if (xml.local_name() != "f") {
            refs[depth] = xml.is_empty_element() ? std::nullopt : xml.attribute("r");
            continue;
        }
        refs[depth].reset();
        const std::optional<std::string> index = xml.attribute("si");
        std::optional<std::string> formula;
        if (!xml.is_empty_element()) {
            formula = element_text(xml);
            if (formula->empty()) formula.reset();
        }
        if (index) {
            if (formula) {
                shared[*index] = *formula;
                if (observe) observe({FormulaEvent::Kind::define_shared, formula, *index});
            } else {
                if (const auto found = shared.find(*index); found != shared.end())
                    formula = found->second;
                if (observe) observe({FormulaEvent::Kind::refer_shared, formula, *index});
            }
        }
        if (depth > 0 && refs[depth - 1]) {
            if (observe) observe({FormulaEvent::Kind::at_cell, formula, *refs[depth - 1]});
            out.set(*refs[depth - 1], std::move(formula));
        } else if (observe) {
            observe({FormulaEvent::Kind::no_cell, std::move(formula), {}});
        }
    }
    return out;
}

}  // namespace vexa::workbook

/*
 * Builds rowset answers and the names used in them. rowset_response parses the schema text and
 * gives it with the rows to a Rowset, whose constructor tries out everything that will be written
 * and notes where each shared element belongs. After that write_next is called repeatedly: the
 * first call opens the root and writes the schema, each call adds rows up to a size limit, and the
 * last one closes the root. The writing code relies on the constructor's pass and does not repeat
 * its tests.
 */
#include "xmla/rowset.hpp"

#include <charconv>
#include <unordered_map>

#include "util/error.hpp"
#include "util/text_forms.hpp"
#include "util/utf8.hpp"

namespace vexa::xmla {

namespace {

// The bytes a rowset gathers before it lets its answer send them.
constexpr std::size_t k_piece = 64 * 1024;

// Entry names become element names without a prefix: a colon is refused as well.
void check_entry_name(const std::string& name) {
    if (name.find(':') != std::string::npos) {
        throw util::ValueError("Invalid tag name " + util::py_repr(name));
    }
    xml::Writer::validate_name(name);
}

// Only text can contain characters XML forbids; the text forms of the other scalars are plain
// ASCII.
void check_scalar(const Scalar& value) {
    if (const std::string* text = std::get_if<std::string>(&value))
        xml::Writer::validate_text(*text);
}

// Holds its place between calls in started_ and next_row_. Once write_next has returned false the
// root is closed, and a further call would try to close it again.
class Rowset final : public Content {
  public:
    Rowset(xml::Document schema, std::vector<Record> rows)
        : schema_(std::move(schema)), rows_(std::move(rows)) {
        check();
    }

    // Returns true when the piece is full and false once the root is closed. Without rows a single
    // call writes the whole answer. If the last row fills the piece, true is still returned and
    // the next call just closes the root.
    bool write_next(xml::Writer& out) override {
        if (!started_) {
            out.start_element("root");
            out.namespace_declaration("", rowset_ns);
            for (const auto& [prefix, uri] : response_nsmap())
                out.namespace_declaration(prefix, uri);
            if (const std::optional<xml::Element> schema = schema_.root()) {
                xml::write_element(out, *schema);
            }
            started_ = true;
        }
        // Measured after the root and schema, so they do not count towards the piece. The limit is
        // tested after a whole row: with rows of 1000 bytes a call stops after 66 of them, at
        // 66000 bytes against 65536.
        const std::size_t start = out.size();
        while (next_row_ < rows_.size()) {
            write_row(out, next_row_);
            // A written row is done with: its values go as the answer goes on.
            rows_[next_row_] = Record();
            ++next_row_;
            if (out.size() - start >= k_piece) return true;
        }
        out.end_element();
        return false;
    }

  private:
    // Everything that could make writing fail is found here, before the first byte.
    void check() {
        if (const std::optional<xml::Element> schema = schema_.root()) {
            // The probe's output is thrown away; writing the schema once shows whether it can be
            // written.
            xml::Writer probe;
            xml::write_element(probe, *schema);
        }
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            const Record& record = rows_[r];
            for (std::size_t e = 0; e < record.size(); ++e) {
                const auto& [name, value] = record[e];
                if (const Scalar* scalar = std::get_if<Scalar>(&value.value)) {
                    // A none writes nothing at the top level, so its name is not checked either;
                    // write_row skips the same entries.
                    if (std::holds_alternative<std::nullptr_t>(*scalar)) continue;
                    check_entry_name(name);
                    check_scalar(*scalar);
                } else if (const ElementValue* element = std::get_if<ElementValue>(&value.value)) {
                    // The pointer is tested before the document behind it is asked for its root.
                    if (!*element || !(*element)->root()) {
                        throw util::ValueError("a rowset value holds no element");
                    }
                    // An element shared by several records is tried out once, at its first
                    // occurrence; documents are told apart by address.
                    if (last_place_.find(element->get()) == last_place_.end()) {
                        xml::Writer probe;
                        xml::write_element(probe, *(*element)->root());
                    }
                    // Overwritten at each occurrence, so the last one stays: an element in rows 0
                    // and 2 ends with row 2, and write_row passes over it in row 0.
                    last_place_[element->get()] = {r, e};
                } else {
                    for (const SubRecord& sub : std::get<std::vector<SubRecord>>(value.value)) {
                        // Checked inside the loop because an empty list writes no element and so
                        // needs no valid name.
                        check_entry_name(name);
                        for (const auto& [sub_name, sub_value] : sub) {
                            check_entry_name(sub_name);
                            check_scalar(sub_value);
                        }
                    }
                }
            }
        }
    }

    void write_row(xml::Writer& out, std::size_t r) {
        const Record& record = rows_[r];
        out.start_element("row");
        for (std::size_t e = 0; e < record.size(); ++e) {
            const auto& [name, value] = record[e];
            if (const Scalar* scalar = std::get_if<Scalar>(&value.value)) {
                if (std::holds_alternative<std::nullptr_t>(*scalar)) continue;
                text_.clear();
                append_scalar(text_, *scalar);
                out.text_element(name, text_);
            } else if (const ElementValue* element = std::get_if<ElementValue>(&value.value)) {
                // The lookup is used without a test for a miss, because check has entered every
                // element value. Row and entry must both match, so an element held twice in one
                // row is written at the later entry.
                const auto place = last_place_.find(element->get());
                if (place->second == std::pair(r, e)) xml::write_element(out, *(*element)->root());
            } else {
                for (const SubRecord& sub : std::get<std::vector<SubRecord>>(value.value)) {
                    out.start_element(name);
                    for (const auto& [sub_name, sub_value] : sub) {
                        // Unlike a none at the top level, this one keeps its place as an empty
                        // element.
                        if (std::holds_alternative<std::nullptr_t>(sub_value)) {
                            out.start_element(sub_name);
                            out.end_element();
                        } else {
                            text_.clear();
                            append_scalar(text_, sub_value);
                            out.text_element(sub_name, text_);
                        }
                    }
                    out.end_element();
                }
            }
        }
        out.end_element();
    }

    xml::Document schema_;
    std::vector<Record> rows_;
    // Where each element value is written: the last row and entry that hold it.
    std::unordered_map<const xml::Document*, std::pair<std::size_t, std::size_t>> last_place_;
    // The first row not yet written; rows before it have already been emptied.
    std::size_t next_row_ = 0;
    bool started_ = false;
    // A buffer reused for each scalar, so its storage need not be allocated anew.
    std::string text_;
};

}  // namespace

ContentPtr rowset_response(const std::optional<std::string>& xsd, std::vector<Record> rows) {
    xml::Document schema;
    // Parsed before the Rowset exists, so bad schema text throws here. Without text the document
    // stays without a root, which check and write_next take as no schema.
    if (xsd && !xsd->empty()) schema = xml::parse_document(*xsd);
    return std::make_unique<Rowset>(std::move(schema), std::move(rows));
}

std::string apply_xsd_prefix(std::string_view s) {
    if (s == "uuid" || s.starts_with("xsd:")) return std::string(s);
    return "xsd:" + std::string(s);
}

std::string escape_tag_name(std::string_view tag) {
    std::string out;
    out.reserve(tag.size());
    for (std::size_t pos = 0; pos < tag.size();) {
        const char c = tag[pos];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '.' || c == '-') {
            out += c;
            ++pos;
            continue;
        }
        // Goes through unsigned char so that a byte of 0x80 or more does not turn into a negative
        // number where char is signed.
        char32_t code = static_cast<unsigned char>(c);
        std::size_t length = 1;
        if (static_cast<unsigned char>(c) >= 0x80) {
            const util::Utf8Char decoded = util::decode_utf8(tag, pos);
            code = decoded.valid ? decoded.code_point : U'\uFFFD';
            // A bad byte advances by one, so the loop makes progress and decoding resumes at the
            // next byte.
            length = decoded.valid ? decoded.length : 1;
        }
        char hex[16];
        const auto end =
            std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(code), 16).ptr;
        const std::size_t digits = static_cast<std::size_t>(end - hex);
        out += "_x";
        // Pads short codes only: a space is 20 in hex and becomes "_x0020_", while U+1F600 keeps
        // its five digits as "_x1f600_".
        if (digits < 4) out.append(4 - digits, '0');
        out.append(hex, end);
        out += '_';
        pos += length;
    }
    return out;
}

}  // namespace vexa::xmla

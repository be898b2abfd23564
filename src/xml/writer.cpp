#include "xml/writer.hpp"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "util/error.hpp"
#include "util/text_forms.hpp"
#include "util/utf8.hpp"

namespace vexa::xml {

namespace {

// libxml2 indents by a string of 60 blanks at most, so levels past 30 all get 60.
constexpr int k_indent_width = 2;
constexpr int k_max_indent_levels = 30;

constexpr std::string_view k_incompatible =
    "All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control characters";

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// An XML name without a colon, in ASCII: the document is ASCII, and a character reference is
// no part of a name.
bool is_ncname(std::string_view name) {
    if (name.empty() || !is_name_start(name[0])) return false;
    for (const char c : name) {
        if (!is_name_char(c)) return false;
    }
    return true;
}

// A name with an optional prefix: "row", "soap:Envelope".
bool is_qname(std::string_view name) {
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return is_ncname(name);
    return is_ncname(name.substr(0, colon)) && is_ncname(name.substr(colon + 1));
}

void check_name(std::string_view name, std::string_view what) {
    if (!is_qname(name)) {
        throw util::ValueError("Invalid " + std::string(what) + " " + util::py_repr(name));
    }
}

bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void check_text(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x80) {
            ++pos;
            continue;
        }
        const util::Utf8Char c = util::decode_utf8(text, pos);
        if (!c.valid || !is_xml_char(c.code_point)) throw util::ValueError(k_incompatible);
        pos += c.length;
    }
}

// The ASCII form of `text` with the ASCII characters `escape` picks replaced: runs of plain
// characters are copied whole, everything past ASCII becomes a decimal character reference,
// as libxml2's ASCII output encoder writes it.
template <class Escape>
void append_ascii(std::string& out, std::string_view text, Escape escape) {
    std::size_t run = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[pos]);
        std::string_view replacement;
        std::size_t length = 1;
        std::string reference;
        if (byte < 0x80) {
            replacement = escape(static_cast<char>(byte));
            if (replacement.empty()) {
                ++pos;
                continue;
            }
        } else {
            const util::Utf8Char c = util::decode_utf8(text, pos);
            reference = "&#" + std::to_string(static_cast<std::uint32_t>(c.code_point)) + ";";
            replacement = reference;
            length = c.length;
        }
        out.append(text.substr(run, pos - run));
        out.append(replacement);
        pos += length;
        run = pos;
    }
    out.append(text.substr(run));
}

std::string_view text_escape(char c) {
    switch (c) {
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '&':
            return "&amp;";
        case '\r':
            return "&#13;";
        default:
            return {};
    }
}

// What text escapes, and the quote and the white space that attribute normalisation would
// otherwise turn into blanks.
std::string_view attribute_escape(char c) {
    switch (c) {
        case '"':
            return "&quot;";
        case '\n':
            return "&#10;";
        case '\t':
            return "&#9;";
        default:
            return text_escape(c);
    }
}

std::string_view no_escape(char) { return {}; }

std::string_view quote_escape(char c) { return c == '"' ? "&quot;" : std::string_view(); }

// A namespace URI is quoted as libxml2 quotes it: in double quotes, in single quotes when it
// holds a double quote, and with &quot; when it holds both kinds.
void append_quoted_uri(std::string& out, std::string_view uri) {
    const bool has_double = uri.find('"') != std::string_view::npos;
    const bool has_single = uri.find('\'') != std::string_view::npos;
    if (has_double && !has_single) {
        out += '\'';
        append_ascii(out, uri, no_escape);
        out += '\'';
    } else {
        out += '"';
        append_ascii(out, uri, has_double ? quote_escape : no_escape);
        out += '"';
    }
}

}  // namespace

void Writer::start_element(std::string_view name, Content content) {
    check_name(name, "tag name");
    if (finished_ || (open_.empty() && root_done_)) {
        throw std::logic_error("an XML document has one root element");
    }
    child_starts(false);
    open_.push_back(Open{.name = std::string(name), .mixed = content == Content::mixed});
    tag_pending_ = true;
    tag_namespaces_.clear();
    tag_attributes_.clear();
}

void Writer::namespace_declaration(std::string_view prefix, std::string_view uri) {
    if (!prefix.empty() && !is_ncname(prefix)) {
        throw util::ValueError("Invalid namespace prefix " + util::py_repr(prefix));
    }
    check_text(uri);
    if (!tag_pending_) throw std::logic_error("a namespace is declared right after its element");
    // libxml2 never writes a declaration of the reserved prefix xml.
    if (prefix == "xml") return;
    tag_namespaces_ += prefix.empty() ? " xmlns=" : " xmlns:" + std::string(prefix) + "=";
    append_quoted_uri(tag_namespaces_, uri);
}

void Writer::attribute(std::string_view name, std::string_view value) {
    check_name(name, "attribute name");
    check_text(value);
    if (!tag_pending_) throw std::logic_error("an attribute is added right after its element");
    tag_attributes_ += ' ';
    tag_attributes_ += name;
    tag_attributes_ += "=\"";
    append_ascii(tag_attributes_, value, attribute_escape);
    tag_attributes_ += '"';
}

std::string Writer::escape_attribute(std::string_view value) {
    check_text(value);
    std::string out;
    append_ascii(out, value, attribute_escape);
    return out;
}

void Writer::text(std::string_view text) {
    check_text(text);
    if (open_.empty()) throw std::logic_error("XML text belongs inside an element");
    if (!tag_pending_ && formatted_) {
        // libxml2 would have written this element as it is, without the line breaks already out.
        throw std::logic_error("text after an element child needs an element started as mixed");
    }
    child_starts(true);
    append_ascii(out_, text, text_escape);
    child_ended();
}

void Writer::end_element() {
    if (open_.empty()) throw std::logic_error("no XML element is open");
    if (tag_pending_) {
        write_start_tag(true);
    } else {
        if (level_ > 0) --level_;
        if (formatted_) indent();
        out_ += "</";
        out_ += open_.back().name;
        out_ += '>';
        if (open_.back().unformatted_here) formatted_ = true;
    }
    open_.pop_back();
    if (open_.empty()) {
        root_done_ = true;
    } else {
        child_ended();
    }
}

void Writer::comment(std::string_view text) {
    check_text(text);
    if (text.find("--") != std::string_view::npos || (!text.empty() && text.back() == '-')) {
        throw util::ValueError("Comment may not contain '--' or end with '-'");
    }
    if (open_.empty()) throw std::logic_error("an XML comment belongs inside an element");
    child_starts(false);
    out_ += "<!--";
    append_ascii(out_, text, no_escape);
    out_ += "-->";
    child_ended();
}

void Writer::text_element(std::string_view name, std::string_view text) {
    check_name(name, "tag name");
    check_text(text);
    start_element(name);
    this->text(text);
    end_element();
}

void Writer::finish() {
    if (!root_done_ || !open_.empty() || finished_) {
        throw std::logic_error("an XML document ends once, after its root element");
    }
    out_ += '\n';
    finished_ = true;
}

void Writer::validate_name(std::string_view name) { check_name(name, "tag name"); }

void Writer::validate_text(std::string_view text) { check_text(text); }

std::string Writer::take() { return std::exchange(out_, std::string()); }

// A child of the open element starts: its start tag is written now that the first child shows
// how the element is laid out, and an element child is indented.
void Writer::child_starts(bool is_text) {
    if (open_.empty()) return;  // the root
    if (tag_pending_) {
        Open& parent = open_.back();
        if (formatted_ && (is_text || parent.mixed)) {
            formatted_ = false;
            parent.unformatted_here = true;
        }
        write_start_tag(false);
        if (formatted_) out_ += '\n';
        ++level_;
    }
    if (!is_text && formatted_) indent();
}

void Writer::write_start_tag(bool empty) {
    out_ += '<';
    out_ += open_.back().name;
    out_ += tag_namespaces_;
    out_ += tag_attributes_;
    out_ += empty ? "/>" : ">";
    tag_pending_ = false;
}

void Writer::child_ended() {
    if (formatted_) out_ += '\n';
}

void Writer::indent() {
    const int levels = level_ < k_max_indent_levels ? level_ : k_max_indent_levels;
    out_.append(static_cast<std::size_t>(levels * k_indent_width), ' ');
}

}  // namespace vexa::xml

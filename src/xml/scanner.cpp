#include "xml/scanner.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>

#include "util/utf8.hpp"

namespace vexa::xml::detail {

namespace {

// A tag or a text longer than this is left to libxml2.
constexpr std::size_t k_max_token = std::size_t{1} << 20;
constexpr std::size_t k_max_name = 1000;
constexpr std::string_view k_xml_ns = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view k_xmlns_ns = "http://www.w3.org/2000/xmlns/";

// Blanks inside tags and outside the root, where line ends mean nothing.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// What each byte may be: the start of a name, a later character of one, a byte of text or of
// a value that stands for itself (within double or single quotes), a blank.
enum : unsigned char {
    k_start = 1,
    k_name = 2,
    k_plain = 4,
    k_in_double = 8,
    k_in_single = 16,
    k_blank = 32
};
constexpr auto k_classes = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0x20; c < 0x80; ++c)
        table[static_cast<std::size_t>(c)] = k_plain | k_in_double | k_in_single;
    for (const unsigned char c : {'&', '<', '>'}) table[c] = 0;
    table['"'] &= static_cast<unsigned char>(~k_in_double);
    table['\''] &= static_cast<unsigned char>(~k_in_single);
    for (const unsigned char c : {' ', '\t', '\n', '\r'}) table[c] |= k_blank;
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] |= k_start | k_name;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] |= k_start | k_name;
    table['_'] |= k_start | k_name;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] |= k_name;
    table['-'] |= k_name;
    table['.'] |= k_name;
    return table;
}();
bool is_name_start(char c) { return (k_classes[static_cast<unsigned char>(c)] & k_start) != 0; }
bool is_name_char(char c) { return (k_classes[static_cast<unsigned char>(c)] & k_name) != 0; }
bool is_plain(char c) { return (k_classes[static_cast<unsigned char>(c)] & k_plain) != 0; }
bool is_in(char c, unsigned char kind) {
    return (k_classes[static_cast<unsigned char>(c)] & kind) != 0;
}

void skip_spaces(std::string_view s, std::size_t& at) {
    while (at < s.size() && is_space(s[at])) ++at;
}

// The length of the well-formed UTF-8 sequence of an XML character at `at` (whose first byte is
// not ASCII); 0 for anything else.
std::size_t utf8_length(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t k) {
        return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u;
    };
    const auto in = [&](std::size_t k, unsigned low, unsigned high) {
        return byte(k) >= low && byte(k) <= high;
    };
    const unsigned c = byte(0);
    if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE)
        return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;  // no surrogates
    if (c == 0xEF) {
        if (!in(1, 0x80, 0xBF) || !in(2, 0x80, 0xBF)) return 0;
        return byte(1) == 0xBF && byte(2) >= 0xBE ? 0 : 3;  // U+FFFE and U+FFFF are no characters
    }
    if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3)
        return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
}

bool is_xml_char(unsigned long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The reference at the start of `s` ("&amp;", "&#1044;", "&#x41;"), decoded onto `out`; its
// length, 0 for any other (an entity of a document type, a bad character).
std::size_t reference(std::string_view s, std::string& out) {
    const std::size_t semi = s.find(';');
    if (semi == std::string_view::npos || semi > 12) return 0;
    const std::string_view name = s.substr(1, semi - 1);
    static constexpr std::pair<std::string_view, char> k_predefined[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [known, c] : k_predefined) {
        if (name == known) {
            out += c;
            return semi + 1;
        }
    }
    if (name.size() < 2 || name[0] != '#') return 0;
    unsigned long code = 0;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 7) return 0;
    for (const char d : digits) {
        unsigned value;
        if (d >= '0' && d <= '9') {
            value = static_cast<unsigned>(d - '0');
        } else if (hex && d >= 'a' && d <= 'f') {
            value = static_cast<unsigned>(d - 'a' + 10);
        } else if (hex && d >= 'A' && d <= 'F') {
            value = static_cast<unsigned>(d - 'A' + 10);
        } else {
            return 0;
        }
        code = code * (hex ? 16 : 10) + value;
    }
    if (!is_xml_char(code)) return 0;
    util::append_utf8(out, static_cast<char32_t>(code));
    return semi + 1;
}

// An absolute URI of the plain kind, which libxml2 takes without a warning.
bool is_plain_absolute_uri(std::string_view uri) {
    std::size_t at = 0;
    if (uri.empty() || !((uri[0] >= 'a' && uri[0] <= 'z') || (uri[0] >= 'A' && uri[0] <= 'Z')))
        return false;
    while (at < uri.size() && uri[at] != ':') {
        const char c = uri[at];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return false;
        ++at;
    }
    if (at == uri.size()) return false;
    for (++at; at < uri.size(); ++at) {
        const char c = uri[at];
        if (std::isalnum(static_cast<unsigned char>(c))) continue;
        if (std::strchr("-._~:/?@!$'()*+,;=", c) == nullptr || c == '\0') return false;
    }
    return uri != k_xml_ns && uri != k_xmlns_ns;
}

}  // namespace

Scanner::Result Scanner::scan(std::string_view piece, bool end) {
    buffer_.erase(0, pos_);
    pos_ = 0;
    buffer_.append(piece);
    end_ = end;
    while (!stopped_) {
        if (pos_ == buffer_.size()) {
            if (!end_) return Result::more;
            return root_seen_ && open_count_ == 0 ? Result::done : Result::unknown;
        }
        const Step result = step();
        if (result == Step::need_more) return end_ ? Result::unknown : Result::more;
        if (result == Step::unknown) return Result::unknown;
    }
    return Result::more;
}

Scanner::Step Scanner::step() {
    const std::string_view rest = std::string_view(buffer_).substr(pos_);
    if (!started_) {
        // At the very start only the declaration of UTF-8 or none: no byte order mark, no
        // other encoding, nothing before.
        if (rest.size() < 6 && !end_) return Step::need_more;
        if (rest[0] != '<') return Step::unknown;
        if (rest.starts_with("<?xml") && rest.size() > 5 && is_space(rest[5])) {
            const Step result = prolog_declaration();
            if (result == Step::ok) started_ = true;
            return result;
        }
        started_ = true;
    }
    if (rest[0] != '<') return text();
    if (rest.size() < 2) return Step::need_more;
    if (rest[1] == '/') return end_tag();
    if (is_name_start(rest[1]) && !(root_seen_ && open_count_ == 0)) return start_tag();
    return Step::unknown;  // comments, processing instructions, CDATA, document types
}

Scanner::Step Scanner::prolog_declaration() {
    const std::string_view rest = std::string_view(buffer_).substr(pos_);
    const std::size_t close = rest.find("?>");
    if (close == std::string_view::npos)
        return rest.size() > 1024 ? Step::unknown : Step::need_more;
    const std::string_view body = rest.substr(5, close - 5);
    // version, then optionally encoding and standalone, each as name = 'value'.
    std::size_t at = 0;
    const auto pseudo = [&](std::string_view name, std::string_view& value) {
        const std::size_t before = at;
        skip_spaces(body, at);
        if (at == before || body.substr(at, name.size()) != name) {
            at = before;
            return false;
        }
        at += name.size();
        skip_spaces(body, at);
        if (at >= body.size() || body[at] != '=') return false;
        ++at;
        skip_spaces(body, at);
        if (at >= body.size() || (body[at] != '"' && body[at] != '\'')) return false;
        const std::size_t end = body.find(body[at], at + 1);
        if (end == std::string_view::npos) return false;
        value = body.substr(at + 1, end - at - 1);
        at = end + 1;
        return true;
    };
    std::string_view version, encoding, standalone;
    if (!pseudo("version", version) || version != "1.0") return Step::unknown;
    if (pseudo("encoding", encoding)) {
        if (encoding.size() != 5) return Step::unknown;
        std::string upper(encoding);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper != "UTF-8") return Step::unknown;
    } else if (at < body.size() && !is_space(body[at])) {
        return Step::unknown;
    }
    if (pseudo("standalone", standalone) && standalone != "yes" && standalone != "no")
        return Step::unknown;
    skip_spaces(body, at);
    if (at != body.size()) return Step::unknown;
    pos_ += close + 2;
    return Step::ok;
}

bool Scanner::decode(std::string_view raw, bool attribute, std::string_view& out,
                     std::string& room) {
    // Plain bytes stay where they are; only a reference needs room of its own.
    std::size_t plain = 0;
    bool copying = false;
    std::size_t start = room.size();
    for (std::size_t i = 0; i < raw.size();) {
        if (is_plain(raw[i])) {
            ++i;
            continue;
        }
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_length(raw, i);
            if (length == 0) return false;
            i += length;
            continue;
        }
        if (c == '\t' || c == '\n') {
            if (attribute) return false;  // blanks of a value are normalized by libxml2
            ++i;
            continue;
        }
        if (c == '>') {
            if (!attribute && i >= 2 && raw[i - 1] == ']' && raw[i - 2] == ']') return false;
            ++i;
            continue;
        }
        if (c != '&') return false;  // '<', line ends, control characters
        if (!copying) {
            copying = true;
            start = room.size();
        }
        room.append(raw.substr(plain, i - plain));
        const std::size_t length = reference(raw.substr(i), room);
        if (length == 0) return false;
        i += length;
        plain = i;
    }
    if (!copying) {
        out = raw;
        return true;
    }
    room.append(raw.substr(plain));
    out = std::string_view(room).substr(start);
    return true;
}

const std::string* Scanner::resolve(std::string_view prefix) const {
    for (auto binding = bindings_.rbegin(); binding != bindings_.rend(); ++binding)
        if (binding->prefix == prefix) return &binding->uri;
    return nullptr;
}

std::string_view Scanner::uri_of(std::string_view prefix, bool element, bool& known) const {
    known = true;
    if (prefix.empty()) {
        if (!element) return {};
        if (default_uri_ != nullptr) return *default_uri_;
    }
    if (const std::string* uri = resolve(prefix)) return *uri;
    if (prefix.empty()) return {};
    if (prefix == "xml" && !element) return k_xml_ns;
    known = false;
    return {};
}

Scanner::Step Scanner::name_at(std::string_view s, std::size_t& at, QName& out) {
    // One pass over the name characters and colons; then each part must be a name of its own.
    const std::size_t start = at;
    std::size_t end = at;
    std::size_t colon = std::string_view::npos;
    bool colons = false;  // more than one
    while (end < s.size()) {
        const char c = s[end];
        if (is_name_char(c)) {
            ++end;
            continue;
        }
        if (c != ':') break;
        colons = colons || colon != std::string_view::npos;
        colon = end++;
    }
    if (end == s.size()) return s.size() > k_max_token ? Step::unknown : Step::need_more;
    const auto part = [&](std::size_t from, std::size_t to) {
        return to > from && to - from <= k_max_name && is_name_start(s[from]);
    };
    if (colons) return Step::unknown;
    if (colon == std::string_view::npos) {
        if (!part(start, end)) return Step::unknown;
        out.prefix = {};
        out.local = s.substr(start, end - start);
    } else {
        if (!part(start, colon) || !part(colon + 1, end)) return Step::unknown;
        out.prefix = s.substr(start, colon - start);
        out.local = s.substr(colon + 1, end - colon - 1);
    }
    out.whole = s.substr(start, end - start);
    at = end;
    return Step::ok;
}

namespace {

// Names are a few characters long: compared in place rather than by a call to memcmp.
bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool is_namespace_declaration(const std::string_view prefix, const std::string_view local) {
    return prefix.empty() ? local == "xmlns" : prefix == "xmlns";
}

}  // namespace

namespace {

// The bytes of a name of up to 8 of them in one word, so that names compare without a call;
// `room` bytes from its start may be read (one load when there are 8).
std::uint64_t pack(std::string_view name, std::size_t room) {
    if constexpr (std::endian::native == std::endian::little) {
        if (room >= 8) {
            std::uint64_t word;
            std::memcpy(&word, name.data(), 8);
            return name.size() == 8 ? word : word & ((std::uint64_t{1} << (8 * name.size())) - 1);
        }
    }
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < name.size(); ++i)
        word |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
    return word;
}

}  // namespace

inline void Scanner::open_element(std::string_view whole, std::size_t prefix_size,
                                  std::size_t declared) {
    const bool packed = whole.size() <= 8;
    if (!packed) long_names_.append(whole);
    opens_[open_count_++] = {packed ? pack(whole, room_after(whole)) : 0,
                             static_cast<std::uint32_t>(whole.size()),
                             static_cast<std::uint32_t>(prefix_size), declared};
}

inline bool Scanner::is_innermost(std::string_view whole) const {
    const Open& open = opens_[open_count_ - 1];
    if (whole.size() != open.size) return false;
    if (whole.size() <= 8) return pack(whole, room_after(whole)) == open.word;
    return whole == std::string_view(long_names_).substr(long_names_.size() - whole.size());
}

inline void Scanner::close_element(const QName& name) {
    bool known = true;
    const std::string_view uri = !name.prefix.empty()      ? uri_of(name.prefix, true, known)
                                 : default_uri_ != nullptr ? std::string_view(*default_uri_)
                                                           : std::string_view();
    handler_.end_element(name.local, uri);
    ++element_events_;
    text_bytes_ = 0;
    const Open& open = opens_[--open_count_];
    if (open.size > 8) long_names_.resize(long_names_.size() - open.size);
    if (open.declared > 0) {
        bindings_.resize(bindings_.size() - open.declared);
        default_uri_ = resolve({});
    }
}

bool Scanner::plain_start_tag() {
    // The form nearly every tag of a large document has: names without prefix, values without
    // references, no namespace declared, the whole tag in the buffer. What start_tag() would
    // make of such a tag, with less work; anything else is left to it.
    if (open_count_ >= k_max_depth) return false;
    // The buffer ends with a '\0' (as every std::string does), which is no name character, no
    // blank and no plain byte: the loops stop there without looking at the end.
    const char* const begin = buffer_.data() + pos_;
    const char* const end = buffer_.data() + buffer_.size();
    const char* p = begin + 1;
    const auto name = [&]() -> std::string_view {
        const char* const start = p;
        if (!is_name_start(*p)) return {};
        while (is_name_char(*p)) ++p;
        if (p == end || *p == ':' || static_cast<std::size_t>(p - start) > k_max_name) return {};
        return {start, static_cast<std::size_t>(p - start)};
    };
    const auto spaces = [&] {
        while (is_in(*p, k_blank)) ++p;
    };
    const std::string_view element = name();
    if (element.empty()) return false;
    std::size_t count = 0;
    bool empty = false;
    while (true) {
        const char* const before = p;
        spaces();
        if (*p == '>') break;
        if (*p == '/') {
            if (p[1] != '>') return false;
            empty = true;
            ++p;
            break;
        }
        if (p == before) return false;
        const std::string_view attribute = name();
        if (attribute.empty() || attribute == "xmlns") return false;
        spaces();
        if (*p != '=') return false;
        ++p;
        spaces();
        const char quote = *p++;
        if (quote != '"' && quote != '\'') return false;
        const char* const value = p;
        const unsigned char inside = quote == '"' ? k_in_double : k_in_single;
        while (is_in(*p, inside)) ++p;
        if (*p != quote) return false;
        for (std::size_t i = 0; i < count; ++i)
            if (same(attributes_[i].local_name, attribute)) return false;
        if (count == attributes_.size()) attributes_.emplace_back();
        attributes_[count++] = {attribute, {}, {value, static_cast<std::size_t>(p - value)}};
        ++p;
    }
    open_element(element, 0, 0);
    root_seen_ = true;
    pos_ += static_cast<std::size_t>(p + 1 - begin);
    const std::string_view uri = default_uri_ != nullptr ? *default_uri_ : std::string_view();
    handler_.start_element(element, uri, {attributes_.data(), count});
    ++element_events_;
    text_bytes_ = 0;
    if (empty && !stopped_) close_element(QName{{}, element, element});
    return true;
}

Scanner::Step Scanner::start_tag() {
    if (plain_start_tag()) return Step::ok;
    // The tag is read in one pass over what the buffer holds; one that goes on past it waits
    // for the next piece.
    const std::string_view rest(buffer_.data() + pos_, buffer_.size() - pos_);
    const Step more = rest.size() > k_max_token ? Step::unknown : Step::need_more;
    if (open_count_ >= k_max_depth) return Step::unknown;
    std::size_t at = 1;
    QName name;
    if (const Step result = name_at(rest, at, name); result != Step::ok) return result;
    raw_count_ = 0;
    bool namespaced = false;  // an attribute with a prefix, or one that declares a namespace
    bool empty = false;
    std::size_t close = 0;
    while (true) {
        const std::size_t before = at;
        skip_spaces(rest, at);
        if (at >= rest.size()) return more;
        if (rest[at] == '>') {
            close = at;
            break;
        }
        if (rest[at] == '/') {
            if (at + 1 >= rest.size()) return more;
            if (rest[at + 1] != '>') return Step::unknown;
            empty = true;
            close = at + 1;
            break;
        }
        if (at == before) return Step::unknown;  // attributes need blanks between them
        if (raw_count_ == raw_.size()) raw_.emplace_back();
        RawAttribute& attribute = raw_[raw_count_];
        if (const Step result = name_at(rest, at, attribute.name); result != Step::ok)
            return result;
        skip_spaces(rest, at);
        if (at >= rest.size()) return more;
        if (rest[at] != '=') return Step::unknown;
        ++at;
        skip_spaces(rest, at);
        if (at >= rest.size()) return more;
        const char quote = rest[at];
        if (quote != '"' && quote != '\'') return Step::unknown;
        // Values are short and mostly plain: one look at each byte finds the quote and tells
        // whether there is anything to decode.
        std::size_t end = at + 1;
        while (end < rest.size() && rest[end] != quote && is_plain(rest[end])) ++end;
        attribute.plain = end < rest.size() && rest[end] == quote;
        if (!attribute.plain) {
            const void* found = std::memchr(rest.data() + end, quote, rest.size() - end);
            if (found == nullptr) return more;
            end = static_cast<std::size_t>(static_cast<const char*>(found) - rest.data());
        }
        attribute.raw = rest.substr(at + 1, end - at - 1);
        at = end + 1;
        namespaced = namespaced || !attribute.name.prefix.empty() ||
                     is_namespace_declaration({}, attribute.name.local);
        ++raw_count_;
    }
    const std::string_view tag = rest.substr(0, close);
    for (std::size_t i = 0; i < raw_count_; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (same(raw_[i].name.whole, raw_[j].name.whole)) return Step::unknown;

    // The values decode into one room, sized first so that no view moves.
    values_.clear();
    values_.reserve(tag.size());
    for (std::size_t i = 0; i < raw_count_; ++i) {
        RawAttribute& attribute = raw_[i];
        if (attribute.plain) {
            attribute.value = attribute.raw;
        } else if (!decode(attribute.raw, true, attribute.value, values_)) {
            return Step::unknown;
        }
    }
    std::size_t declared = 0;
    std::string_view uri;
    if (namespaced) {
        if (!resolve_namespaces(name, declared, uri)) return Step::unknown;
    } else {
        // Attributes without prefix are in no namespace, and the element's own prefix (if any)
        // is bound outside it; their names told apart above already.
        bool known = true;
        uri = uri_of(name.prefix, true, known);
        if (!known) return Step::unknown;
        attributes_.resize(raw_count_);
        for (std::size_t i = 0; i < raw_count_; ++i)
            attributes_[i] = {raw_[i].name.local, {}, raw_[i].value};
    }

    open_element(name.whole, name.prefix.size(), declared);
    root_seen_ = true;
    pos_ += close + 1;
    handler_.start_element(name.local, uri, attributes_);
    ++element_events_;
    text_bytes_ = 0;
    if (empty && !stopped_) close_element(name);
    return Step::ok;
}

bool Scanner::resolve_namespaces(const QName& name, std::size_t& declared, std::string_view& uri) {
    declared = 0;
    for (std::size_t i = 0; i < raw_count_; ++i) {
        const RawAttribute& attribute = raw_[i];
        if (!is_namespace_declaration(attribute.name.prefix, attribute.name.local)) continue;
        const bool default_ns = attribute.name.prefix.empty();
        const std::string_view prefix = default_ns ? std::string_view() : attribute.name.local;
        const auto undo = [&] { bindings_.resize(bindings_.size() - declared); };
        if (prefix == "xml" || prefix == "xmlns") {
            undo();
            return false;
        }
        if (!(default_ns && attribute.value.empty()) && !is_plain_absolute_uri(attribute.value)) {
            undo();
            return false;
        }
        bindings_.push_back({std::string(prefix), std::string(attribute.value)});
        ++declared;
    }
    if (declared > 0) default_uri_ = resolve({});
    const auto undo = [&] {
        bindings_.resize(bindings_.size() - declared);
        if (declared > 0) default_uri_ = resolve({});
        return false;
    };
    bool known = true;
    uri = uri_of(name.prefix, true, known);
    if (!known) return undo();
    attributes_.clear();
    for (std::size_t i = 0; i < raw_count_; ++i) {
        const RawAttribute& attribute = raw_[i];
        if (is_namespace_declaration(attribute.name.prefix, attribute.name.local)) continue;
        const std::string_view attribute_uri = uri_of(attribute.name.prefix, false, known);
        if (!known) return undo();
        for (const EventAttribute& other : attributes_)
            if (other.local_name == attribute.name.local && other.namespace_uri == attribute_uri)
                return undo();
        attributes_.push_back({attribute.name.local, attribute_uri, attribute.value});
    }
    return true;
}

Scanner::Step Scanner::end_tag() {
    const char* data = buffer_.data();
    if (open_count_ > 0) {
        // Mostly the name of the innermost open element right before the '>'.
        const Open& open = opens_[open_count_ - 1];
        if (buffer_.size() - pos_ > open.size + 2 && data[pos_ + 2 + open.size] == '>') {
            const std::string_view whole(data + pos_ + 2, open.size);
            if (is_innermost(whole)) {
                const std::size_t prefix = open.prefix_size;
                pos_ += whole.size() + 3;
                close_element(
                    {whole.substr(0, prefix), whole.substr(prefix == 0 ? 0 : prefix + 1), whole});
                return Step::ok;
            }
        }
    }
    const void* found = std::memchr(data + pos_, '>', buffer_.size() - pos_);
    if (found == nullptr)
        return buffer_.size() - pos_ > k_max_token ? Step::unknown : Step::need_more;
    const std::size_t close = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    const std::string_view tag(data + pos_, close - pos_);
    if (open_count_ == 0) return Step::unknown;
    // The tag must name the innermost open element (a name read well already), blanks after it.
    const Open& open = opens_[open_count_ - 1];
    if (tag.size() < 2 + open.size || !is_innermost(tag.substr(2, open.size))) return Step::unknown;
    std::size_t at = 2 + open.size;
    skip_spaces(tag, at);
    if (at != tag.size()) return Step::unknown;
    QName name;
    name.whole = tag.substr(2, open.size);
    name.prefix = name.whole.substr(0, open.prefix_size);
    name.local = name.whole.substr(open.prefix_size == 0 ? 0 : open.prefix_size + 1);
    pos_ = close + 1;
    close_element(name);  // its views stay put until the next piece
    return Step::ok;
}

Scanner::Step Scanner::text() {
    const char* data = buffer_.data();
    if (open_count_ > 0) {
        // A text of plain bytes up to the next tag is itself.
        // (the '\0' after the buffer stops the loop)
        std::size_t end = pos_;
        while (is_plain(data[end])) ++end;
        if (data[end] == '<') {
            const std::string_view text(data + pos_, end - pos_);
            pos_ = end;
            handler_.text(text);
            text_bytes_ += text.size();
            return Step::ok;
        }
    }
    const void* found = std::memchr(data + pos_, '<', buffer_.size() - pos_);
    const std::size_t end = found == nullptr
                                ? buffer_.size()
                                : static_cast<std::size_t>(static_cast<const char*>(found) - data);
    const std::string_view raw(data + pos_, end - pos_);
    if (open_count_ == 0) {
        // Outside the root only blanks, which libxml2 passes over.
        for (const char c : raw)
            if (!is_space(c)) return Step::unknown;
        pos_ = end;
        return Step::ok;
    }
    if (found == nullptr) return raw.size() > k_max_token ? Step::unknown : Step::need_more;
    text_room_.clear();
    std::string_view text;
    if (!decode(raw, false, text, text_room_)) return Step::unknown;
    pos_ = end;
    handler_.text(text);
    text_bytes_ += text.size();
    return Step::ok;
}

}  // namespace vexa::xml::detail

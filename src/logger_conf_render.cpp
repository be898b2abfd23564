/*
 * Turns log values, held as trees of nodes, into the text of a record. Cutting and masking happen
 * only while a tree is built (log_text_node, log_node_of_json and the helpers in log_detail); the
 * printing half shows whatever a node holds. append_one_line writes a tree flat, and PrettyPrinter
 * tries that flat form first at each node, breaking only the nodes that do not fit. Both take the
 * order of mapping entries from entry_order, so the two forms agree. Widths are counted in
 * characters, while the cuts turn a character limit into a byte offset that falls between
 * characters.
 */
#include "logger_conf_render.hpp"

#include <algorithm>
#include <array>

#include "util/utf8.hpp"

namespace vexa {

namespace {

constexpr int k_width = 80;

using Kind = LogNode::Kind;

// Python's len() of a text: its characters, not its bytes.
int length(std::string_view text) {
    int n = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += util::decode_utf8(text, pos).length) ++n;
    return n;
}

// Changes ASCII letters only and ignores the locale, so the bytes of a multi-byte character pass
// through unchanged.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Mapping entries in key order; keys compare as texts (code point order is UTF-8 byte order).
// The mark of a cut, whose key is an atom among the text keys, stays last.
std::vector<std::size_t> entry_order(const LogNode& dict, bool sort) {
    std::vector<std::size_t> order;
    // Items alternate key and value, so the indices collected are those of the keys, and the value
    // of entry i is items[i + 1].
    for (std::size_t i = 0; i + 1 < dict.items.size(); i += 2) order.push_back(i);
    if (sort) {
        // The stable sort keeps entries with equal keys in the order they were added.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const LogNode& x = dict.items[a];
            const LogNode& y = dict.items[b];
            const bool x_mark = x.kind == Kind::atom;
            const bool y_mark = y.kind == Kind::atom;
            // An over-long key is an atom too (see log_text_node), so it also sorts after the text
            // keys. It still comes before the cut mark, because its text opens with a quote, which
            // sorts before the dots of "...".
            if (x_mark != y_mark) return y_mark;
            return x.text < y.text;
        });
    }
    return order;
}

// The byte length of the first `limit` characters of `text` (all of it when it has fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t limit) {
    // Advancing by whole decoded characters means the offset never falls inside a multi-byte
    // sequence, so the kept prefix stays well formed wherever the text was.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
        pos += util::decode_utf8(text, pos).length;
    }
    return pos;
}

// The size given is in bytes although the limit counts characters: the byte size is known at once,
// while counting characters would mean walking the whole text.
std::string cut_mark_text(std::size_t bytes) {
    return " ... [cut: " + std::to_string(bytes) + " bytes in all]";
}

void append_one_line(std::string& out, const LogNode& node, bool sort) {
    switch (node.kind) {
        case Kind::atom:
            out += node.text;
            return;
        case Kind::text:
            util::append_py_repr(out, std::string_view(node.text));
            return;
        case Kind::list:
        case Kind::tuple: {
            const bool list = node.kind == Kind::list;
            out += list ? '[' : '(';
            for (std::size_t i = 0; i < node.items.size(); ++i) {
                if (i > 0) out += ", ";
                append_one_line(out, node.items[i], sort);
            }
            // A one-item tuple needs the trailing comma, as in (1,), since (1) would read as a
            // plain value in parentheses.
            if (!list && node.items.size() == 1) out += ',';
            out += list ? ']' : ')';
            return;
        }
        case Kind::dict: {
            out += '{';
            bool first = true;
            for (std::size_t i : entry_order(node, sort)) {
                if (!first) out += ", ";
                first = false;
                append_one_line(out, node.items[i], sort);
                out += ": ";
                append_one_line(out, node.items[i + 1], sort);
            }
            out += '}';
            return;
        }
    }
}

// Python's str.splitlines(keepends=True).
std::vector<std::string_view> split_lines(std::string_view text) {
    // The lines are views into `text`, which must outlive them. Each keeps its line break, so
    // joining them gives the text back: "a\r\nb" yields "a\r\n" and "b".
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const util::Utf8Char ch = util::decode_utf8(text, pos);
        std::size_t end = pos + ch.length;
        const char32_t c = ch.code_point;
        const bool breaks = ch.valid && ((c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) ||
                                         c == 0x85 || c == 0x2028 || c == 0x2029);
        if (breaks) {
            // A carriage return followed by a line feed is one break; without this step the line
            // feed would become a line of its own.
            if (c == '\r' && end < text.size() && text[end] == '\n') ++end;
            lines.push_back(text.substr(start, end - start));
            start = end;
        }
        pos = end;
    }
    // Only an unfinished last line is added here. A text that ends in a break gets no empty line
    // after it, and an empty text gives no lines at all.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Python's str.isspace() for one character.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// re.findall(r'\S*\s*', line) without the final empty match.
std::vector<std::string_view> split_words(std::string_view line) {
    // Each part is a word with the blanks that follow it, and blanks at the start form a part of
    // their own: "  ab cd" gives "  ", "ab " and "cd". No character is dropped, so the parts
    // joined give the line back.
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = pos;
        bool in_space = false;
        while (pos < line.size()) {
            const util::Utf8Char ch = util::decode_utf8(line, pos);
            const bool space = ch.valid && is_space(ch.code_point);
            // `in_space` starts false for each part, so the first character is always taken and
            // the outer loop moves forward.
            if (in_space && !space) break;
            if (space) in_space = true;
            pos += ch.length;
        }
        parts.push_back(line.substr(start, pos - start));
    }
    return parts;
}

// Python's pprint.PrettyPrinter(width=80) on a node.
class PrettyPrinter {
  public:
    std::string take() { return std::move(out_); }

    // `indent` is the column where the node starts, `allowance` the columns to keep free after it
    // for closing brackets or a comma, and `level` the nesting depth. The last item of a list
    // nested last in another list has an allowance of 2, for "]]".
    void format(const LogNode& node, int indent, int allowance, int level) {
        const std::string rep = log_one_line(node);
        const int max_width = k_width - indent - allowance;
        // An atom is written whole even when it is too wide, so a cut text or a record's own form
        // can run past the 80 columns.
        if (node.kind == Kind::atom || length(rep) <= max_width) {
            out_ += rep;
            return;
        }
        switch (node.kind) {
            case Kind::text:
                format_text(node.text, rep, indent, allowance, level + 1);
                return;
            case Kind::list:
                out_ += '[';
                format_items(node, indent, allowance + 1, level + 1);
                out_ += ']';
                return;
            case Kind::tuple: {
                const bool single = node.items.size() == 1;
                out_ += '(';
                // A single item is followed by ",)", two columns, where other tuples close with
                // one.
                format_items(node, indent, allowance + (single ? 2 : 1), level + 1);
                out_ += single ? ",)" : ")";
                return;
            }
            case Kind::dict:
                out_ += '{';
                format_dict_items(node, indent, allowance + 1, level + 1);
                out_ += '}';
                return;
            case Kind::atom:
                return;
        }
    }

  private:
    void format_items(const LogNode& node, int indent, int allowance, int level) {
        // Items line up one column right of the opening bracket. Each but the last reserves one
        // column for its comma; the last reserves what the enclosing brackets need.
        indent += 1;
        const std::string delimiter = ",\n" + std::string(static_cast<std::size_t>(indent), ' ');
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            const bool last = i + 1 == node.items.size();
            if (i > 0) out_ += delimiter;
            format(node.items[i], indent, last ? allowance : 1, level);
        }
    }

    void format_dict_items(const LogNode& node, int indent, int allowance, int level) {
        indent += 1;
        const std::string delimiter = ",\n" + std::string(static_cast<std::size_t>(indent), ' ');
        const std::vector<std::size_t> order = entry_order(node, true);
        for (std::size_t n = 0; n < order.size(); ++n) {
            const bool last = n + 1 == order.size();
            const std::string key = log_one_line(node.items[order[n]]);
            out_ += key;
            out_ += ": ";
            // The value starts after the key, the colon and the blank. In a top-level mapping the
            // key 'limit' takes 7 columns with its quotes, so its value starts at column 1 + 7 + 2
            // = 10, and its broken lines align there.
            format(node.items[order[n] + 1], indent + length(key) + 2, last ? allowance : 1, level);
            if (!last) out_ += delimiter;
        }
    }

    // A text too wide for its place: adjacent quoted pieces, split after blanks and line breaks.
    void format_text(std::string_view text, const std::string& whole, int indent, int allowance,
                     int level) {
        // An empty text has no lines and would give no pieces, so its quoted form is written
        // directly.
        if (text.empty()) {
            out_ += whole;
            return;
        }
        // Level 1 means the text is the whole value, not an item of a container. Its pieces are
        // then put in parentheses, which take one column on the left and one at the end: pieces
        // may be 79 wide, the last one 78.
        if (level == 1) {
            indent += 1;
            allowance += 1;
        }
        const int max_width = k_width - indent;
        int max_width1 = max_width;
        std::vector<std::string> chunks;
        const std::vector<std::string_view> lines = split_lines(text);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const bool last_line = i + 1 == lines.size();
            std::string rep = util::py_repr(lines[i]);
            // Only the last line is followed by closing brackets, so only it gives up the
            // allowance.
            if (last_line) max_width1 -= allowance;
            if (length(rep) <= max_width1) {
                chunks.push_back(std::move(rep));
                continue;
            }
            const std::vector<std::string_view> parts = split_words(lines[i]);
            int max_width2 = max_width;
            std::string current;
            for (std::size_t j = 0; j < parts.size(); ++j) {
                std::string candidate = current + std::string(parts[j]);
                if (j + 1 == parts.size() && last_line) max_width2 -= allowance;
                // The quoted form is measured, not the raw words, because escapes such as \n widen
                // it. Words are packed greedily until the next one no longer fits.
                if (length(util::py_repr(candidate)) > max_width2) {
                    // `current` is empty when the first word of a line is already too wide. That
                    // word is never split; it becomes the start of a piece that overruns the
                    // width.
                    if (!current.empty()) chunks.push_back(util::py_repr(current));
                    current = std::string(parts[j]);
                } else {
                    current = std::move(candidate);
                }
            }
            if (!current.empty()) chunks.push_back(util::py_repr(current));
        }
        // One piece means nothing could be split, as with a single long word, so the text is
        // written plain, without the parentheses.
        if (chunks.size() == 1) {
            out_ += whole;
            return;
        }
        if (level == 1) out_ += '(';
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i > 0) {
                out_ += '\n';
                out_.append(static_cast<std::size_t>(indent), ' ');
            }
            out_ += chunks[i];
        }
        if (level == 1) out_ += ')';
    }

    std::string out_;
};

}  // namespace

std::string log_cut_text(std::string_view text) {
    // Only a text that may be too long is walked, and only as far as the limit.
    if (text.size() <= k_log_value_limit) return std::string(text);
    const std::size_t keep = prefix_bytes(text, k_log_value_limit);
    // A text can exceed the limit in bytes but not in characters: 6,000 two-byte characters are
    // 12,000 bytes, the walk reaches the end, and the text is returned uncut.
    if (keep == text.size()) return std::string(text);
    return std::string(text.substr(0, keep)) + cut_mark_text(text.size());
}

LogNode log_text_node(std::string_view text) {
    if (text.size() <= k_log_value_limit) return {Kind::text, std::string(text), {}};
    const std::size_t keep = prefix_bytes(text, k_log_value_limit);
    if (keep == text.size()) return {Kind::text, std::string(text), {}};
    // The mark stands outside the quotes, so it cannot be taken for part of the value. Being an
    // atom, the result is not split into pieces by PrettyPrinter.
    return LogNode::atom(util::py_repr(text.substr(0, keep)) + cut_mark_text(text.size()));
}

namespace log_detail {

// Counts bytes and ignores escapes, so it is an estimate: two quotes for a text, two brackets for
// a container and two columns per item for the separator. A list of two 2-byte texts counts 2 + 2
// * (4 + 2) = 14, against 12 when printed.
std::size_t approximate_width(const LogNode& node) {
    switch (node.kind) {
        case Kind::atom:
            return node.text.size();
        case Kind::text:
            return node.text.size() + 2;
        default: {
            std::size_t width = 2;
            for (const LogNode& item : node.items) width += approximate_width(item) + 2;
            return width;
        }
    }
}

void mark_cut(LogNode& node, std::optional<std::size_t> total) {
    const bool dict = node.kind == Kind::dict;
    const std::string mark =
        total ? "[cut: " + std::to_string(*total) + (dict ? " entries" : " items") + " in all]"
              : "[cut]";
    // A mapping needs the mark as a key and value pair to keep its items alternating. The key is
    // an atom so that entry_order places it after the text keys.
    if (dict) {
        node.items.push_back(LogNode::atom("..."));
        node.items.push_back(LogNode::atom(mark));
        return;
    }
    node.items.push_back(LogNode::atom("... " + mark));
}

}  // namespace log_detail

bool is_secret_name(std::string_view name) {
    static constexpr std::array<std::string_view, 11> k_marks = {
        "password", "passwd",         "secret",     "token",    "salt",       "api_key",
        "apikey",   "encryption_key", "export_key", "main_key", "private_key"};
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), lower_ascii);
    // A mark matches anywhere in the lowered name, so "DB_PASSWORD" is masked and so is
    // "max_tokens".
    return std::any_of(k_marks.begin(), k_marks.end(), [&](std::string_view mark) {
        return lower.find(mark) != std::string::npos;
    });
}

std::string log_one_line(const LogNode& node, bool sort) {
    std::string out;
    append_one_line(out, node, sort);
    return out;
}

std::string log_pformat(const LogNode& node) {
    PrettyPrinter printer;
    // The value starts at column 0 with nothing to follow it. Level 0 here is what makes
    // format_text see level 1 for a text that is the whole value.
    printer.format(node, 0, 0, 0);
    return printer.take();
}

std::string log_error_repr(const std::exception& error) {
    const util::ErrorInfo info = util::describe(error);
    std::string out = info.type_name + "(";
    for (std::size_t i = 0; i < info.args.size(); ++i) {
        if (i > 0) out += ", ";
        // Arguments go through the JSON nodes, so long texts in them are cut and members with
        // secret names are masked here as well.
        out += log_one_line(log_node_of_json(info.args[i]));
    }
    return out + ")";
}

std::string log_datetime_repr(util::Date value) {
    const util::CivilDate d = value.civil();
    return "datetime.date(" + std::to_string(d.year) + ", " + std::to_string(d.month) + ", " +
           std::to_string(d.day) + ")";
}

namespace {

// The hour and minute always, the seconds and microseconds only when they are not zero.
std::string time_parts(const util::CivilTime& t) {
    std::string out = std::to_string(t.hour) + ", " + std::to_string(t.minute);
    // Arguments are positional, so microseconds force the seconds to be written even when zero:
    // half a second past 10:00 gives "10, 0, 0, 500000".
    if (t.second != 0 || t.microsecond != 0) out += ", " + std::to_string(t.second);
    if (t.microsecond != 0) out += ", " + std::to_string(t.microsecond);
    return out;
}

}  // namespace

std::string log_datetime_repr(util::Time value) {
    return "datetime.time(" + time_parts(value.civil()) + ")";
}

std::string log_datetime_repr(util::DateTime value) {
    const util::CivilDate d = value.date().civil();
    std::string out = "datetime.datetime(" + std::to_string(d.year) + ", " +
                      std::to_string(d.month) + ", " + std::to_string(d.day) + ", " +
                      time_parts(value.time().civil());
    // A value without an offset gets no tzinfo at all, which keeps it distinct from one at offset
    // 0, shown as UTC. An offset of 3600 appears as timedelta(seconds=3600).
    if (value.utc_offset) {
        out += *value.utc_offset == 0 ? ", tzinfo=datetime.timezone.utc"
                                      : ", tzinfo=datetime.timezone(datetime.timedelta(seconds=" +
                                            std::to_string(*value.utc_offset) + "))";
    }
    return out + ")";
}

LogNode log_node_of_json(const nlohmann::ordered_json& value) {
    using J = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case J::string:
            return log_text_node(value.get_ref<const std::string&>());
        case J::array: {
            LogNode node{Kind::list, {}, {}};
            // Each nested array or object is built by its own recursive call with its own limit,
            // and its finished width then counts against this one.
            log_detail::add_items(node, value, value.size(),
                                  [&](const nlohmann::ordered_json& item) {
                                      node.items.push_back(log_node_of_json(item));
                                  });
            return node;
        }
        case J::object: {
            LogNode node{Kind::dict, {}, {}};
            log_detail::add_items(node, value.items(), value.size(), [&](const auto& entry) {
                node.items.push_back(log_text_node(entry.key()));
                // The member's node is built first and then replaced by the mask, so nested
                // content under a secret name disappears whole. A null stays None, which shows
                // that nothing was set.
                node.items.push_back(log_detail::guard(log_node_of_json(entry.value()),
                                                       is_secret_name(entry.key())));
            });
            return node;
        }
        case J::binary:
            // Binary content is shown only as a fixed placeholder, without its bytes or size.
            return LogNode::atom("b'...'");
        default:
            return LogNode::atom(util::py_repr(value));
    }
}

}  // namespace vexa

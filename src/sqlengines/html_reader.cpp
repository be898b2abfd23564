/*
 * Reads the visible tables of an HTML page into rows of text and turns such a table into a typed
 * batch. html_tables parses the page, collects the tables, keeps those whose text fits the pattern
 * and has read_table copy their cells into an HtmlTable, which needs the parsed document no more.
 * html_table_frame then works on that copy: it names the columns from the header rows and picks
 * each column's type from its body texts. The sections of one table draw on a common cell budget,
 * which bounds what large spans can produce.
 */
#include "sqlengines/html_reader.hpp"

#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>

#include "data/column.hpp"
#include "util/ascii.hpp"
#include "util/known_error.hpp"
#include "util/text_forms.hpp"
#include "xml/html.hpp"

namespace vexa::sqlengines {

namespace {

// The largest spans browsers honour.
constexpr long k_max_colspan = 1000;
// Larger values are cut to these limits by span_of, not refused.
constexpr long k_max_rowspan = 65534;

// libxml2 uses null for a missing text, and a string_view must not be made from null. The view
// lasts only as long as the node's text.
std::string_view text_of(const xmlChar* text) {
    return text == nullptr ? std::string_view() : reinterpret_cast<const char*>(text);
}

// `name` has to be given in lower case, since only the node's name is lowered.
bool is_element(const xmlNode* node, std::string_view name) {
    return node->type == XML_ELEMENT_NODE && util::ascii_lower(text_of(node->name)) == name;
}

std::optional<std::string> attribute(const xmlNode* node, const char* name) {
    // xmlGetProp returns a copy that the caller has to free, so the text is taken over before
    // xmlFree. An attribute that is present but empty gives an empty text, not nullopt.
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return std::nullopt;
    std::string out(text_of(value));
    xmlFree(value);
    return out;
}

// An element styled display:none is not shown, so it holds no table, row, cell or text.
bool is_hidden(const xmlNode* node) {
    if (node->type != XML_ELEMENT_NODE) return false;
    const std::optional<std::string> style = attribute(node, "style");
    if (!style) return false;
    // Blanks and case are dropped first, so "Display : None" is recognised as well.
    std::string compact;
    for (char c : util::ascii_lower(*style)) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact += c;
    }
    return compact.find("display:none") != std::string::npos;
}

// Visits the texts below `node` in document order, one call for each text node: "a<b>b</b>" gives
// "a" and then "b". Only descendants are tested for being hidden, not `node` itself. The text of a
// table nested in a cell counts as part of that cell.
template <class Visit>
void each_text(const xmlNode* node, Visit&& visit) {
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
            visit(text_of(child->content));
        } else if (child->type == XML_ELEMENT_NODE && !is_hidden(child)) {
            // A line break becomes a text of its own, which tidy later turns into a blank:
            // "a<br>b" reads as "a b" and not "ab".
            if (is_element(child, "br")) visit("\n");
            each_text(child, visit);
        }
    }
}

void find_tables(const xmlNode* node, std::vector<const xmlNode*>& tables) {
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || is_hidden(child)) continue;
        // The search goes on inside a table it has found, so a nested table is listed too, after
        // the one around it.
        if (is_element(child, "table")) tables.push_back(child);
        find_tables(child, tables);
    }
}

// The pattern is tried on each text node alone, so it cannot match across markup: "ab" is not
// found in "a<b>b</b>". A table without any text matches no pattern, not even one that accepts an
// empty text.
bool matches(const xmlNode* table, const util::Regex& match) {
    bool found = false;
    each_text(table, [&](std::string_view text) {
        // Skips the "\n" that each_text gives for a br, and text nodes that are just a line feed,
        // so that a pattern for blanks does not match on them.
        if (!found && text != "\n") found = match.search(text);
    });
    return found;
}

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the whitespace character at `pos` (ASCII blanks and no-break spaces), 0 if none.
std::size_t space_at(std::string_view text, std::size_t pos) {
    // `pos` has to lie inside the text, as it is read without a check.
    if (is_space(static_cast<unsigned char>(text[pos]))) return 1;
    // In UTF-8 a no-break space takes two bytes. Near the end substr simply gives fewer, so
    // nothing past the text is read.
    if (text.substr(pos, 2) == "\xC2\xA0") return 2;
    return 0;
}

// The text trimmed, each run of two or more blanks or of line breaks made one blank.
std::string tidy(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && space_at(text, begin) != 0) begin += space_at(text, begin);
    while (end > begin) {
        if (is_space(static_cast<unsigned char>(text[end - 1]))) {
            --end;
        } else if (end - begin >= 2 && text.substr(end - 2, 2) == "\xC2\xA0") {
            // C2 can only begin a UTF-8 character, so these two bytes are never the tail of
            // another one. The length test keeps `end` from passing `begin`.
            end -= 2;
        } else {
            break;
        }
    }
    std::string out;
    for (std::size_t pos = begin; pos < end;) {
        const std::size_t width = space_at(text, pos);
        if (width == 0) {
            out += text[pos++];
            continue;
        }
        std::size_t run_end = pos;
        std::size_t count = 0;
        bool line_break = false;
        while (run_end < end && space_at(text, run_end) != 0) {
            line_break = line_break || text[run_end] == '\n' || text[run_end] == '\r';
            run_end += space_at(text, run_end);
            ++count;
        }
        // "a", two blanks, "b" becomes "a b", and so does "a", a line feed, "b". A single blank,
        // tab or no-break space inside the text stays as it was.
        if (count >= 2 || line_break) {
            out += ' ';
        } else {
            out.append(text.substr(pos, run_end - pos));
        }
        pos = run_end;
    }
    return out;
}

// Reads a span attribute, with 1 for one that is missing or no whole number. `low` decides what
// zero means: colspan "0" gives 0 and the cell disappears, while rowspan "0" gives 1. " +3 " gives
// 3, and a colspan of "2000" is cut to 1000.
long span_of(const xmlNode* cell, const char* name, long low, long high) {
    const std::optional<std::string> value = attribute(cell, name);
    if (!value) return std::max(low, 1L);
    std::string_view digits = *value;
    while (!digits.empty() && is_space(static_cast<unsigned char>(digits.front()))) {
        digits.remove_prefix(1);
    }
    while (!digits.empty() && is_space(static_cast<unsigned char>(digits.back()))) {
        digits.remove_suffix(1);
    }
    // from_chars accepts a minus but no plus, so the plus is taken off first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long number = 1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec == std::errc::result_out_of_range) return number < 0 ? low : high;
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::max(low, 1L);
    return std::clamp(number, low, high);
}

// Looks at direct children only, so the cells of a nested table do not end up in the outer row.
std::vector<const xmlNode*> cells_of(const xmlNode* row) {
    std::vector<const xmlNode*> cells;
    for (const xmlNode* child = row->children; child != nullptr; child = child->next) {
        if ((is_element(child, "td") || is_element(child, "th")) && !is_hidden(child)) {
            cells.push_back(child);
        }
    }
    return cells;
}

std::vector<const xmlNode*> rows_of(const xmlNode* section) {
    std::vector<const xmlNode*> rows;
    for (const xmlNode* child = section->children; child != nullptr; child = child->next) {
        if (is_element(child, "tr") && !is_hidden(child)) rows.push_back(child);
    }
    return rows;
}

// A row without cells counts as a header row too, because all_of is true for an empty list.
bool all_th(const xmlNode* row) {
    const std::vector<const xmlNode*> cells = cells_of(row);
    return std::all_of(cells.begin(), cells.end(),
                       [](const xmlNode* cell) { return is_element(cell, "th"); });
}

// A text that a rowspan still owes to the rows below: it goes to column `index` in each of the
// next `rows_left` rows.
struct Pending {
    std::size_t index;
    std::string text;
    long rows_left;
};

// The texts of `rows` with each cell spread over its columns and rows.
std::vector<std::vector<std::string>> spread(const std::vector<const xmlNode*>& rows,
                                             std::size_t& cells_left) {
    std::vector<std::vector<std::string>> out;
    // What earlier rows left for the current one, taken from the front. With the rows "A (rowspan
    // 2), B" and "C", the first row leaves {0, A, 1}. The second row finds it at index 0, takes A
    // and then places C, which gives A, B and A, C.
    std::deque<Pending> remainder;
    auto take = [&](std::vector<std::string>& texts, std::string text) {
        // Counts cells after spreading, carried ones included, and stops before the limit is
        // passed. A single cell with both spans at their largest would otherwise make 65,534,000
        // texts.
        if (cells_left == 0) {
            throw util::KnownError("The table is too large: more than " +
                                   std::to_string(k_html_cell_limit) + " cells");
        }
        --cells_left;
        texts.push_back(std::move(text));
    };
    auto carry = [&](std::vector<std::string>& texts, std::deque<Pending>& next) {
        Pending pending = std::move(remainder.front());
        remainder.pop_front();
        // Passes a copy, because the text may still be moved into `next` below.
        take(texts, pending.text);
        if (pending.rows_left > 1) {
            next.push_back({pending.index, std::move(pending.text), pending.rows_left - 1});
        }
    };
    for (const xmlNode* row : rows) {
        std::vector<std::string> texts;
        std::deque<Pending> next;
        std::size_t index = 0;
        for (const xmlNode* cell : cells_of(row)) {
            // Columns owed to rows above are filled before the cell is placed. The test is `<=`
            // because a colspan may already have run past such a column: if B waits for column 1,
            // the cells "C (colspan 2), D" give C, C, B, D.
            while (!remainder.empty() && remainder.front().index <= index) {
                carry(texts, next);
                ++index;
            }
            std::string raw;
            each_text(cell, [&](std::string_view text) { raw.append(text); });
            const std::string text = tidy(raw);
            const long rowspan = span_of(cell, "rowspan", 1, k_max_rowspan);
            const long colspan = span_of(cell, "colspan", 0, k_max_colspan);
            for (long c = 0; c < colspan; ++c) {
                take(texts, text);
                // Each column of a wide cell is carried on its own. This row already has its text,
                // hence one row less.
                if (rowspan > 1) next.push_back({index, text, rowspan - 1});
                ++index;
            }
        }
        while (!remainder.empty()) carry(texts, next);
        out.push_back(std::move(texts));
        // Swapped only at the end of the row, so a rowspan that starts in this row first takes
        // effect in the next.
        remainder = std::move(next);
    }
    // Rowspans that reach below the last row add rows of their own: one row holding a cell with
    // rowspan 3 gives three rows. As each section is spread separately, a rowspan in the head
    // never runs into the body.
    while (!remainder.empty()) {
        std::vector<std::string> texts;
        std::deque<Pending> next;
        while (!remainder.empty()) carry(texts, next);
        out.push_back(std::move(texts));
        remainder = std::move(next);
    }
    return out;
}

// Sorts the table's rows into head, body and foot by its direct children, then spreads them. Rows
// that stand directly in the table count as body rows.
HtmlTable read_table(const xmlNode* table) {
    std::vector<const xmlNode*> header_rows;
    std::vector<const xmlNode*> body_rows;
    std::vector<const xmlNode*> footer_rows;
    for (const xmlNode* child = table->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || is_hidden(child)) continue;
        if (is_element(child, "thead")) {
            std::vector<const xmlNode*> rows = rows_of(child);
            // A head of bare cells, without a row around them, is its one row.
            if (rows.empty() && !cells_of(child).empty()) rows.push_back(child);
            header_rows.insert(header_rows.end(), rows.begin(), rows.end());
        } else if (is_element(child, "tbody")) {
            const std::vector<const xmlNode*> rows = rows_of(child);
            body_rows.insert(body_rows.end(), rows.begin(), rows.end());
        } else if (is_element(child, "tfoot")) {
            const std::vector<const xmlNode*> rows = rows_of(child);
            footer_rows.insert(footer_rows.end(), rows.begin(), rows.end());
        } else if (is_element(child, "tr")) {
            body_rows.push_back(child);
        }
    }
    // Without rows from a thead, the leading rows made of th cells alone become the header. The
    // first row with a td ends this, and later th rows stay in the body.
    if (header_rows.empty()) {
        while (!body_rows.empty() && all_th(body_rows.front())) {
            header_rows.push_back(body_rows.front());
            body_rows.erase(body_rows.begin());
        }
    }
    // One budget for the whole table: spread takes it by reference, and the three calls use it up
    // together.
    std::size_t cells_left = k_html_cell_limit;
    HtmlTable out;
    out.header = spread(header_rows, cells_left);
    out.body = spread(body_rows, cells_left);
    std::vector<std::vector<std::string>> footer = spread(footer_rows, cells_left);
    // Footer rows come last, even where the page puts the tfoot before the tbody.
    for (auto& row : footer) out.body.push_back(std::move(row));
    return out;
}

// ---- frames ----

bool is_na(std::string_view text) {
    // Compared exactly, case included: "None" is a null but "none" is a text. The empty text is in
    // the set, so a cell that held only blanks becomes a null after tidy.
    static const std::unordered_set<std::string_view> k_na = {
        "",     "#N/A",   "#N/A N/A", "#NA",  "-1.#IND", "-1.#QNAN", "-NaN",
        "-nan", "1.#IND", "1.#QNAN",  "<NA>", "N/A",     "NA",       "NULL",
        "NaN",  "None",   "n/a",      "nan",  "null"};
    return k_na.contains(text);
}

// Whether a body text loses its commas, as data frame readers apply the thousands separator
// ",": a sign, then digits and commas with a digit before each comma, a fraction and an
// exponent, each optional ("1,234", "1,23,456", "12," and "1,234.5e3" do; ",5" and "1,,2" do
// not). Header texts keep theirs.
bool has_thousands(std::string_view text) {
    if (text.find(',') == std::string_view::npos) return false;
    std::size_t i = 0;
    const auto digit = [&](std::size_t at) {
        return at < text.size() && text[at] >= '0' && text[at] <= '9';
    };
    // Traced for "-1,234.5": the sign is passed, the loop takes "1,234", the fraction takes ".5"
    // and the end is reached, so the result is true. For "1.5,2" the scan stops at the comma and
    // the result is false.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    while (digit(i) || (i < text.size() && text[i] == ',' && i > 0 && digit(i - 1))) ++i;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (digit(i)) ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && text[i] == '-') ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == text.size();
}

// The whole text has to be a number in range: "12a", "1.0" and 9223372036854775808 give nullopt.
// The last one still reads as a float.
std::optional<std::int64_t> as_int(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return std::nullopt;
    }
    return value;
}

// Also reads "inf" and "infinity", in upper or lower case. A value beyond a double's range, such
// as "1e400", gives nullopt, and one such text keeps its column from being a float column.
std::optional<double> as_float(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<bool> as_bool(std::string_view text) {
    if (text == "True" || text == "TRUE" || text == "true") return true;
    if (text == "False" || text == "FALSE" || text == "false") return false;
    return std::nullopt;
}

// The column of `texts` (none: no cell in that row), typed by what all of its values read as.
data::Column typed_column(const std::vector<const std::string*>& texts) {
    // Each flag stays true as long as every value seen reads as that type. Nulls leave the flags
    // alone, so a column of nulls ends with all of them true and has to be handled first.
    bool any_null = false;
    bool ints = true;
    bool floats = true;
    bool bools = true;
    for (const std::string* text : texts) {
        if (text == nullptr || is_na(*text)) {
            any_null = true;
            continue;
        }
        ints = ints && as_int(*text).has_value();
        floats = floats && as_float(*text).has_value();
        bools = bools && as_bool(*text).has_value();
    }
    const bool all_null = std::all_of(texts.begin(), texts.end(), [](const std::string* text) {
        return text == nullptr || is_na(*text);
    });
    using data::TypeId;
    // Integers with gaps become floats: "1" and "" give 1.0 and null, while "1" and "2" stay
    // int64. "1" and "2.5" are floats as well. A column without rows counts as all null and
    // becomes float64.
    if (all_null || (ints && any_null) || (floats && !ints)) {
        data::Column column(data::make_type(TypeId::float64));
        for (const std::string* text : texts) {
            if (text == nullptr || is_na(*text)) {
                column.append_null();
            } else {
                // The value is there: each text that as_int accepts is accepted by as_float too.
                column.append<double>(*as_float(*text));
            }
        }
        return column;
    }
    if (ints) {
        data::Column column(data::make_type(TypeId::int64));
        // No test for nulls is needed, because integers with a null took the float branch above.
        for (const std::string* text : texts) column.append<std::int64_t>(*as_int(*text));
        return column;
    }
    // Unlike integers, booleans keep their type beside nulls. "True" with "1" is neither all
    // boolean nor all integer and falls through to text.
    if (bools) {
        data::Column column(data::make_type(TypeId::boolean));
        for (const std::string* text : texts) {
            if (text == nullptr || is_na(*text)) {
                column.append_null();
            } else {
                column.append<std::uint8_t>(*as_bool(*text) ? 1 : 0);
            }
        }
        return column;
    }
    data::Column column(data::make_type(TypeId::string));
    for (const std::string* text : texts) {
        if (text == nullptr || is_na(*text)) {
            column.append_null();
        } else {
            column.append_text(*text);
        }
    }
    return column;
}

// Without header rows the names are "0", "1" and so on. A single row names the columns itself,
// with "Unnamed: 1" for an empty or missing text in column 1. Several rows give one name in
// parentheses with a part for each row. If dropping the textless rows leaves one or none, those
// simpler cases apply.
std::vector<std::string> column_names(const HtmlTable& table, std::size_t width) {
    std::vector<const std::vector<std::string>*> rows;
    if (table.header.size() == 1) {
        rows.push_back(&table.header.front());
    } else {
        // Of several header rows, those with some text name the columns.
        for (const auto& row : table.header) {
            if (std::any_of(row.begin(), row.end(), [](const auto& text) { return !text.empty(); }))
                rows.push_back(&row);
        }
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < width; ++i) {
        if (rows.empty()) {
            names.push_back(std::to_string(i));
        } else if (rows.size() == 1) {
            const std::string* text = i < rows[0]->size() ? &(*rows[0])[i] : nullptr;
            names.push_back(text && !text->empty() ? *text : "Unnamed: " + std::to_string(i));
        } else {
            std::string name = "(";
            for (std::size_t level = 0; level < rows.size(); ++level) {
                const std::string* text = i < rows[level]->size() ? &(*rows[level])[i] : nullptr;
                if (level > 0) name += ", ";
                name +=
                    util::py_repr(text && !text->empty() ? *text
                                                         : "Unnamed: " + std::to_string(i) +
                                                               "_level_" + std::to_string(level));
            }
            names.push_back(name + ")");
        }
    }
    if (rows.size() == 1) number_repeated_names(names);
    return names;
}

}  // namespace

void number_repeated_names(std::vector<std::string>& names) {
    // Starts with all the names, so a new name never takes one that comes later: "a", "a", "a.1"
    // becomes "a", "a.2", "a.1".
    std::unordered_set<std::string> taken(names.begin(), names.end());
    std::unordered_set<std::string> seen;
    for (std::string& name : names) {
        if (seen.insert(name).second) continue;
        for (int n = 1;; ++n) {
            std::string renamed = name + "." + std::to_string(n);
            if (!taken.contains(renamed)) {
                // Makes the next repeat move on: a third "a" becomes "a.2" once "a.1" has been
                // given out.
                taken.insert(renamed);
                seen.insert(renamed);
                name = std::move(renamed);
                break;
            }
        }
    }
}

std::vector<HtmlTable> html_tables(std::string_view page, const util::Regex& match) {
    const xml::Parsed parsed = xml::parse_html(page);
    std::vector<HtmlTable> tables;
    if (const xmlDoc* doc = parsed.document.get()) {
        std::vector<const xmlNode*> found;
        // libxml2 lays out a document's first fields like a node's, so the walk can start at the
        // document and reach its children.
        find_tables(reinterpret_cast<const xmlNode*>(doc), found);
        for (const xmlNode* table : found) {
            // Tested before the cells are read, so a table that does not match cannot fail the
            // page by being too large.
            if (matches(table, match)) tables.push_back(read_table(table));
        }
    }
    // A page that gives no document ends here as well.
    if (tables.empty()) {
        throw util::ValueError("No tables found matching regex " + util::py_repr(match.pattern()));
    }
    return tables;
}

data::Batch html_table_frame(const HtmlTable& table) {
    std::size_t width = 0;
    // The longest row of header or body sets the width. Shorter body rows are filled with nulls
    // and shorter header rows with "Unnamed" names.
    for (const auto& row : table.header) width = std::max(width, row.size());
    for (const auto& row : table.body) width = std::max(width, row.size());
    const std::vector<std::string> names = column_names(table, width);
    std::vector<data::Column> columns;
    // Points into the table or into `plain`. Both vectors have their full size from the start, so
    // no address moves while a column is gathered.
    std::vector<const std::string*> texts(table.body.size());
    std::vector<std::string> plain(table.body.size());  // the texts that lost their commas
    for (std::size_t c = 0; c < width; ++c) {
        for (std::size_t r = 0; r < table.body.size(); ++r) {
            const std::string* text = c < table.body[r].size() ? &table.body[r][c] : nullptr;
            if (text != nullptr && has_thousands(*text)) {
                plain[r] = *text;
                // Done for each text by itself, before the column's type is known: "1,234" beside
                // "abc" ends up as the text "1234".
                std::erase(plain[r], ',');
                text = &plain[r];
            }
            texts[r] = text;
        }
        columns.push_back(typed_column(texts));
    }
    return data::Batch::make(names, std::move(columns));
}

}  // namespace vexa::sqlengines

// Member and measure names: reading unique names (the table of forms, and the scanner against
// PCRE2 running the defining expression on random texts), the MDX names of members, and the SQL
// names and aliases of the local context.

#include "xmla/mdx_utils.hpp"

// pcre2.h needs this width defined before it is included. Width 8 gives the functions that work on
// bytes, so the offsets PCRE2 returns can index a std::string directly.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace xmla = vexa::xmla;
using std::nullopt;
using std::optional;
using std::string;
using std::vector;

// The expression that defines a unique name, as its users wrote it.
constexpr const char* k_expression =
    R"(\[((?:(?!\[).)+)\]\.\[((?:(?!\[).)+)\](?:\.\&?(?:\[((?:(?!\[).)+)\])?)?)";

// What PCRE2 finds with the expression: the three groups of the leftmost match.
optional<xmla::UniqueName> pcre2_find(const string& text) {
    // Filled in by pcre2_compile only when the expression is rejected; the check on code below
    // reports just that it failed.
    int error = 0;
    PCRE2_SIZE offset = 0;
    // With no options set, the pattern is matched byte by byte, not as UTF-8, and the dot does not
    // cross a line feed. A Cyrillic name therefore matches as a run of bytes and comes back whole.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(k_expression),
                                     PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
    EXPECT_NE(code, nullptr);
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    // The length is passed explicitly, so an empty text is an ordinary subject. The search is
    // unanchored and may begin at any offset.
    const int found = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  0, match, nullptr);
    optional<xmla::UniqueName> name;
    // The result is one more than the highest group that took part, or negative when nothing
    // matched. Zero would mean too few offset pairs, which cannot occur with match data created
    // from the pattern.
    if (found > 0) {
        const PCRE2_SIZE* groups = pcre2_get_ovector_pointer(match);
        // Each group has a start and an end offset in the vector. For "[t].[c]" found is 3, so
        // group 3 is past the end and reads as nullopt: no level, which is different from an empty
        // one.
        auto group = [&](int i) -> optional<string> {
            if (i >= found || groups[2 * i] == PCRE2_UNSET) return nullopt;
            return text.substr(groups[2 * i], groups[2 * i + 1] - groups[2 * i]);
        };
        // Groups 1 and 2 take part in every match, so they can be dereferenced; group 3 is
        // optional and stays an optional.
        name = xmla::UniqueName{.table = *group(1), .column = *group(2), .level = group(3)};
    }
    // The offsets in groups belong to the match data, so it is freed only after the parts have
    // been copied into name.
    pcre2_match_data_free(match);
    pcre2_code_free(code);
    return name;
}

// Two absent names are equal, and one absent name equals no present one. The levels are compared
// as optionals, so a missing level differs from an empty one.
bool same(const optional<xmla::UniqueName>& a, const optional<xmla::UniqueName>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->table == b->table && a->column == b->column && a->level == b->level);
}

// A part needs at least one character and cannot contain "[", but it may contain "]". So "&[]" and
// "&[a[b]" yield no level while the name before them still matches, and "[a].b].[c]" takes "a].b"
// as its table because the match is greedy.
TEST(ParseMdxName, ReadsEachFormOfUniqueName) {
    const struct {
        const char* text;
        const char* table;
        const char* column;
        optional<string> level;
    } cases[] = {
        {"[t].[c]", "t", "c", nullopt},
        {"[t].[c].&[v]", "t", "c", "v"},
        {"[t].[c].&", "t", "c", nullopt},
        {"[t].[c].&[]", "t", "c", nullopt},
        {"[t].[c].[All]", "t", "c", "All"},
        {"[t].[c].[x].&[v]", "t", "c", "x"},
        {"[t].[c].&[a]b]", "t", "c", "a]b"},
        {"[t].[c].&[a[b]", "t", "c", nullopt},
        {"{[t].[c].&[1],[t].[c].&[2]}", "t", "c", "1"},
        {"[Measures].[x]", "Measures", "x", nullopt},
        {"[Sales 2024].[Регион].&[Москва]", "Sales 2024", "Регион", "Москва"},
        {"[a].b].[c]", "a].b", "c", nullopt},
        {"x [[t].[c]] y", "t", "c]", nullopt},
    };
    // Each text is also run through PCRE2, which ties the handwritten expectations to the
    // expression itself.
    for (const auto& c : cases) {
        const xmla::PivotItem item = xmla::PivotItem::from_mdx_name(c.text);
        EXPECT_EQ(item.table_name, c.table) << c.text;
        EXPECT_EQ(item.name, c.column) << c.text;
        EXPECT_EQ(item.level, c.level) << c.text;
        EXPECT_FALSE(item.is_measure) << c.text;
        EXPECT_TRUE(same(xmla::find_unique_name(c.text), pcre2_find(c.text))) << c.text;
    }
}

// A line feed breaks a name both between its parts and inside one, and an empty part is no part at
// all.
TEST(ParseMdxName, TextWithoutANameLeavesTheItemAsItWas) {
    for (const char* text : {"", "[t]", "[t].c", "[t]\n.[c]", "[t].[\nc]", "[].[c]", "[t].[]"}) {
        const xmla::PivotItem item = xmla::PivotItem::from_mdx_name(text);
        EXPECT_EQ(item.table_name, "") << text;
        EXPECT_EQ(item.name, "") << text;
        // The empty text, not an absent key.
        EXPECT_EQ(item.level, optional<string>("")) << text;
    }
    // Starting from a filled item shows both outcomes: a failed parse keeps the old level "k",
    // while a successful one replaces the level too, clearing it when the new name has none.
    xmla::PivotItem item{.table_name = "t", .name = "c", .level = "k"};
    item.parse_mdx_name("no name here");
    EXPECT_EQ(item.level, optional<string>("k"));
    item.parse_mdx_name("[a].[b]");
    EXPECT_EQ(item.table_name, "a");
    EXPECT_EQ(item.level, nullopt);
}

TEST(ParseMdxName, FindsWhatTheExpressionFindsOnRandomTexts) {
    // The fixed seed makes a failing text come up again on the next run with the same library.
    std::mt19937 random(20261227);
    // Pieces of names as well as single characters, so that names and near-names are common.
    const vector<string> pieces = {"[", "]", ".", "&", "a", "b", "\n", "].[", ".&[", "[a]", "]]"};
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    // Both bounds are included, so the empty text is tried as well, and the longest text has
    // twelve pieces.
    std::uniform_int_distribution<std::size_t> length(0, 12);
    int matched = 0;
    for (int i = 0; i < 200000; ++i) {
        string text;
        for (std::size_t n = length(random); n > 0; --n) text += pieces[pick(random)];
        const optional<xmla::UniqueName> ours = xmla::find_unique_name(text);
        // A mismatch ends the test at once and prints its text, instead of repeating the failure
        // for later texts.
        ASSERT_TRUE(same(ours, pcre2_find(text))) << "text: " << text;
        matched += ours.has_value();
    }
    // The alphabet makes names common enough for the comparison to mean something.
    EXPECT_GT(matched, 5000);
}

// No time is measured here: a quadratic search would show only as a very long run.
TEST(ParseMdxName, IsLinearOnLongTexts) {
    // Many openings that never complete a name: a backtracking search would be quadratic.
    string text(200000, '[');
    // The text becomes "[][[][[]" and so on. It has no dot, so no opening can lead to a name.
    for (std::size_t i = 1; i < text.size(); i += 3) text[i] = ']';
    EXPECT_FALSE(xmla::find_unique_name(text).has_value());
    // The opposite case, where a name does exist: the table takes 99,999 of the brackets and the
    // last one closes it before the dot.
    const string long_part = "[" + string(100000, ']') + ".[" + string(100000, 'x') + "]";
    EXPECT_TRUE(xmla::find_unique_name(long_part).has_value());
}

// For a measure the column names the member, and the value does so only when the column is empty.
// Elsewhere "All" is written without "&", has the level "(All)" and has no parent; other values
// are keys after "&", with the "All" member as parent.
TEST(MdxNames, FollowTheRulesOfEachKindOfMember) {
    auto item = [](string table, string column, string level = "") {
        mdxparse::Item i;
        i.table = std::move(table);
        i.column = std::move(column);
        i.level = std::move(level);
        return i;
    };
    const struct {
        mdxparse::Item item;
        // nullopt hands the choice to the item's level, so level "k" gives "[t].[c].&[k]".
        optional<string> value;
        const char* dimension;
        const char* hierarchy;
        const char* level;
        const char* unique;
        const char* parent;
    } cases[] = {
        {item("Measures", "c"), "v", "[Measures]", "[Measures]", "[Measures].[MeasuresLevel]",
         "[Measures].[c]", "[Measures]"},
        {item("Measures", ""), "v", "[Measures]", "[Measures]", "[Measures].[MeasuresLevel]",
         "[Measures].[v]", "[Measures]"},
        {item("Measures", ""), "", "[Measures]", "[Measures]", "[Measures].[MeasuresLevel]",
         "[Measures]", ""},
        {item("t", "c"), "All", "[t]", "[t].[c]", "[t].[c].[(All)]", "[t].[c].[All]", ""},
        {item("t", "c"), "v", "[t]", "[t].[c]", "[t].[c].[c]", "[t].[c].&[v]", "[t].[c].[All]"},
        {item("t", "c"), "", "[t]", "[t].[c]", "[t].[c].[c]", "[t].[c].&", "[t].[c].[All]"},
        {item("t", ""), "v", "[t]", "[t]", "", "[t].[].&[v]", "[t].[].[All]"},
        // Without a value the item's own level stands for it.
        {item("t", "c", "k"), nullopt, "[t]", "[t].[c]", "[t].[c].[c]", "[t].[c].&[k]",
         "[t].[c].[All]"},
        {item("t", "c", "All"), nullopt, "[t]", "[t].[c]", "[t].[c].[(All)]", "[t].[c].[All]", ""},
        // Parts go in as they are.
        {item("a]b", "c d"), "x[y", "[a]b]", "[a]b].[c d]", "[a]b].[c d].[c d]",
         "[a]b].[c d].&[x[y]", "[a]b].[c d].[All]"},
    };
    for (const auto& c : cases) {
        const xmla::MdxNames names(c.item, c.value);
        // Several rows share a table and column, so the label needs the value to tell them apart.
        const string what = c.item.table + "/" + c.item.column + "/" + c.value.value_or("(none)");
        EXPECT_EQ(names.dimension, c.dimension) << what;
        EXPECT_EQ(names.hierarchy, c.hierarchy) << what;
        EXPECT_EQ(names.level, c.level) << what;
        EXPECT_EQ(names.unique, c.unique) << what;
        EXPECT_EQ(names.parent, c.parent) << what;
    }
}

// The "North" and "All" members are written in different forms, yet both must read back as the
// level they came from.
TEST(MdxNames, UniqueNamesReadBack) {
    mdxparse::Item item;
    item.table = "sales";
    item.column = "region";
    for (const char* value : {"North", "All", ""}) {
        const xmla::PivotItem read =
            xmla::PivotItem::from_mdx_name(xmla::MdxNames(item, value).unique);
        EXPECT_EQ(read.table_name, "sales");
        EXPECT_EQ(read.name, "region");
        // An empty value is written as "[sales].[region].&", which has no bracketed third part, so
        // it reads back as nullopt and not as an empty string.
        EXPECT_EQ(read.level, *value ? optional<string>(value) : nullopt) << value;
    }
}

// Table and column are judged separately, so one may be quoted and the other not. Quotes are
// needed for a space, a leading digit, non-Latin letters or a reserved word, and a double quote
// inside the name is doubled.
TEST(SqlNames, QuoteWhatIsNoPlainIdentifier) {
    const struct {
        const char* table;
        const char* column;
        const char* table_sql;
        const char* column_sql;
    } cases[] = {
        {"sales", "amount", "sales", "sales.amount"},
        {"Sales 2024", "amount", "\"Sales 2024\"", "\"Sales 2024\".amount"},
        {"2024", "_x1", "\"2024\"", "\"2024\"._x1"},
        {"Продажи", "select", "\"Продажи\"", "\"Продажи\".\"select\""},
        {"a\"b", "Order", "\"a\"\"b\"", "\"a\"\"b\".\"Order\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xmla::get_table_sql_name(c.table), c.table_sql) << c.table;
        EXPECT_EQ(xmla::get_sql_name(c.table, c.column), c.column_sql) << c.table;
    }
}

// The quoted literal is the default. Naked text is neither quoted nor escaped, so "o'brien" keeps
// its single apostrophe.
TEST(SqlNames, AliasesAreLiteralsUnlessNaked) {
    EXPECT_EQ(xmla::get_alias_name("sales", "amount"), "'sales.amount'");
    EXPECT_EQ(xmla::get_alias_name("o'brien", "x", false), "'o''brien.x'");
    EXPECT_EQ(xmla::get_alias_name("o'brien", "x", true), "o'brien.x");

    // The same table and column are put into three item types with different field names; all of
    // them must give the same alias and SQL name.
    mdxparse::Item parsed;
    parsed.table = "Sales 2024";
    parsed.column = "it's";
    const xmla::PivotItem pivot{.table_name = "Sales 2024", .name = "it's"};
    xmla::MeasureItem measure;
    measure.table_name = "Sales 2024";
    measure.name = "it's";
    EXPECT_TRUE(measure.is_measure);
    EXPECT_EQ(xmla::to_alias_name(parsed, true), "Sales 2024.it's");
    EXPECT_EQ(xmla::to_alias_name(parsed, true), xmla::to_alias_name(pivot, true));
    // Inside a literal the apostrophe is doubled. In the SQL name below it stays single, because
    // double quotes delimit that one.
    EXPECT_EQ(xmla::to_alias_name(pivot), "'Sales 2024.it''s'");
    EXPECT_EQ(xmla::to_alias_name(measure), xmla::to_alias_name(pivot));
    EXPECT_EQ(xmla::to_sql_name(parsed), "\"Sales 2024\".\"it's\"");
    EXPECT_EQ(xmla::to_sql_name(parsed), xmla::to_sql_name(pivot));
    EXPECT_EQ(xmla::to_sql_name(measure), xmla::to_sql_name(pivot));
}

}  // namespace

// The types of a driver's nested values, taken from the values: what the local context and result
// files hold them as.

#include "data/nested_types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/batch_builder.hpp"
#include "data/duck_chunks.hpp"

namespace vexa::data {
namespace {

// Checks which SQL type comes out when a column's type is worked out from the values in it. Values
// made by the short helpers go through a ColumnBuilder, and the finished column passes through
// nested_type_of, table_type_of and type_sql, so that expectations are plain SQL text. JSON texts
// take one step more: documents_of turns them into values before the same chain runs. The last
// test compares the types themselves, for columns whose type is to stay.
Value i(std::int64_t v) { return Value(v); }
Value list(std::vector<Value> items) { return Value(List{std::move(items)}); }
Value dict(std::vector<DictItem> items) { return Value(Dict{std::move(items)}); }

// The DuckDB type a table gives a column of `values`, one per row.
std::string held_as(const std::vector<Value>& values) {
    // The builder gets no description, so the type can come only from the values appended.
    ColumnBuilder builder;
    for (const Value& v : values) builder.value(v);
    return type_sql(table_type_of(nested_type_of(builder.finish())));
}

TEST(NestedTypes, ComeFromTheValues) {
    // One mapping with the 101 keys k0 to k100; it is expected as JSON instead of a STRUCT of 101
    // members.
    std::vector<DictItem> many;
    for (int k = 0; k < 101; ++k) many.push_back(DictItem{"k" + std::to_string(k), i(k)});
    struct Case {
        const char* name;
        std::vector<Value> values;
        const char* type;
    };
    // Disagreement costs only the level where it occurs: 1 beside "a" in a list gives JSON[],
    // while a list beside a mapping makes the whole column JSON. Members are gathered over the
    // rows, so a from 1 and 2.5 is DOUBLE, and b and c count though each is in one row only.
    // DuckDB matches struct field names without regard to case, so "a" and "A" cannot both be
    // members.
    const Case cases[] = {
        {"integers and a null", {list({i(1), i(2), Value()}), Value()}, "BIGINT[]"},
        {"a JSON document's integers", {list({Value(std::uint64_t{1}), i(-2)})}, "BIGINT[]"},
        {"integers beyond int64",
         {list({Value(std::uint64_t{18446744073709551615ULL})})},
         "UBIGINT[]"},
        {"integers and floats", {list({i(1)}), list({Value(1.5)})}, "DOUBLE[]"},
        {"integers and decimals", {list({i(1), Value(Decimal{125, 2})})}, "DECIMAL(38,2)[]"},
        {"texts", {list({Value("a")}), list({})}, "VARCHAR[]"},
        {"dates", {list({Value(util::Date::from_civil(2024, 1, 5))})}, "DATE[]"},
        {"lists of lists", {list({list({i(1)}), list({})})}, "BIGINT[][]"},
        {"a text among numbers", {list({i(1), Value("a")})}, "JSON[]"},
        {"only empty lists", {list({}), list({})}, "JSON[]"},
        {"mappings of agreeing members",
         {dict({{"a", i(1)}, {"b", Value("x")}}), dict({{"a", Value(2.5)}, {"c", Value(true)}})},
         "STRUCT(\"a\" DOUBLE, \"b\" VARCHAR, \"c\" BOOLEAN)"},
        {"a member whose values disagree",
         {dict({{"a", i(1)}}), dict({{"a", list({})}})},
         "STRUCT(\"a\" JSON)"},
        {"a list of mappings",
         {list({dict({{"id", i(1)}}), dict({{"id", i(2)}})})},
         "STRUCT(\"id\" BIGINT)[]"},
        {"keys that differ only in case", {dict({{"a", i(1)}, {"A", i(2)}})}, "JSON"},
        {"an empty key", {dict({{"", i(1)}})}, "JSON"},
        {"an empty mapping", {dict({})}, "JSON"},
        {"more keys than a record has", {dict(many)}, "JSON"},
        {"lists and mappings", {list({}), dict({{"a", i(1)}})}, "JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(held_as(c.values), c.type);
    }
}

TEST(NestedTypes, JsonTextsBecomeTheirDocuments) {
    struct Case {
        const char* name;
        std::vector<const char*> texts;  // nullptr for null
        const char* type;
    };
    // A single text that does not parse makes the whole column JSON, even beside a good array.
    const Case cases[] = {
        {"objects",
         {R"({"a": 1.5, "b": [1, 2]})", nullptr, R"({"a": 2, "c": "x"})"},
         "STRUCT(\"a\" DOUBLE, \"b\" BIGINT[], \"c\" VARCHAR)"},
        {"arrays", {"[1, 2, null]", "[]"}, "BIGINT[]"},
        {"numbers", {"1.5", "2"}, "DOUBLE"},
        {"integers", {"1", "-2"}, "BIGINT"},
        {"strings", {R"("x")"}, "VARCHAR"},
        {"arrays and objects", {"[1]", R"({"a": 1})"}, "JSON"},
        {"a text that is no document", {"[1]", "{oops"}, "JSON"},
        {"nulls only", {nullptr, nullptr}, "INTEGER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColumnBuilder texts;
        // Marks the column as JSON text even when no text follows, as in the case with nulls only.
        texts.follow_description(make_json_text());
        for (const char* text : c.texts) {
            if (text == nullptr) {
                texts.null();
            } else {
                texts.string(text);
            }
        }
        const Column documents = documents_of(texts.finish());
        // Stops the test here on a wrong size, because the loop below reads a row for each text.
        ASSERT_EQ(documents.size(), c.texts.size());
        for (std::size_t row = 0; row < c.texts.size(); ++row) {
            // A text that does not parse must stay a valid row; turning it into null would fail
            // here.
            EXPECT_EQ(documents.is_valid(row), c.texts[row] != nullptr) << row;
        }
        EXPECT_EQ(type_sql(table_type_of(nested_type_of(documents))), c.type);
    }
    // Nothing of a text that is no document is lost.
    ColumnBuilder broken;
    broken.string("{oops");
    EXPECT_EQ(documents_of(broken.finish()).value(0), Value("{oops"));
}

TEST(NestedTypes, OtherColumnsAndKnownMembersStayAsTheyAre) {
    ColumnBuilder numbers;
    numbers.int64(1);
    EXPECT_EQ(nested_type_of(numbers.finish()), make_type(TypeId::int64));

    DataType known = make_type(TypeId::list);
    known.children.push_back(Field{"", make_type(TypeId::int32)});
    Column column(known);
    // The text contradicts the declared int32 member on purpose: a type taken from the values
    // would differ from the known one.
    column.append_value(list({Value("not an integer")}));
    EXPECT_EQ(nested_type_of(column), known);
}

}  // namespace
}  // namespace vexa::data

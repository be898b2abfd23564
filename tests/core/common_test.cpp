/*
 * Pins down the small shared helpers of the core: JSON and SQL text, integer conversion, error
 * traces, row lookups and lookups of named classes. The first tests need no state. The others run
 * on CommonWithState, which points the log and the state database at the work directory for each
 * test and fills one table of four rows. The ids and keys the lookup tests expect come from those
 * rows, and two of them share a name on purpose. Log assertions read back the file that the
 * fixture opened.
 */
#include "core/common.hpp"

#include <cmath>
#include <limits>

#include "catalogue/item_table.hpp"
#include "compat.hpp"
#include "support/foundation_env.hpp"
#include "util/known_error.hpp"

namespace vexa::core {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using catalogue::ItemSelector;
using catalogue::ItemTable;

TEST(DataJson, RenderAndFields) {
    // JSON has no NaN and no binary type, so both are rendered as null, inside arrays too.
    // Cyrillic text stays unescaped, and 1.0 keeps its fraction instead of becoming 1.
    EXPECT_EQ(DataJsonAnswer::render(Json{{"a", std::numeric_limits<double>::quiet_NaN()},
                                          {"b", "Привет"},
                                          {"c", Json::array({1.0, 1e-7, Json::binary({1, 2})})}}),
              R"({"a":null,"b":"Привет","c":[1.0,1e-7,null]})");
    EXPECT_EQ(encode_json_field("rows", 5), R"("rows":5)");
    EXPECT_EQ(encode_json_field("meta", Json::array({{{"column_name", "x"}}})),
              R"("meta":[{"column_name":"x"}])");
}

TEST(Sql, Escape) {
    // A quote inside a string is doubled, so O'Brien becomes 'O''Brien'. Numbers and null are
    // written without quotes.
    const struct {
        Json value;
        const char* text;
    } cases[] = {{nullptr, "null"}, {"O'Brien", "'O''Brien'"}, {5, "5"}, {-0.5, "-0.5"}};
    for (const auto& c : cases) EXPECT_EQ(sql_escape(c.value), c.text);
}

TEST(Texts, TryConvertToInt) {
    using R = std::variant<std::int64_t, std::string>;
    // Blanks around the number, a sign and a single underscore between digits are accepted. Text
    // that does not convert comes back unchanged as a string. The last case exceeds the int64
    // maximum of about 9.2e18, so it stays text instead of wrapping.
    const struct {
        const char* text;
        R expected;
    } cases[] = {
        {"0", std::int64_t{0}},
        {"-3", std::int64_t{-3}},
        {" 7 ", std::int64_t{7}},
        {"+12", std::int64_t{12}},
        {"1_000", std::int64_t{1000}},
        {"1.5", std::string("1.5")},
        {"Лист1", std::string("Лист1")},
        {"", std::string("")},
        {"1__0", std::string("1__0")},
        {"99999999999999999999", std::string("99999999999999999999")},
    };
    for (const auto& c : cases) EXPECT_EQ(try_convert_to_int(c.text), c.expected) << c.text;
}

// The trace is expected to end with this function's qualified name, so renaming it or moving it to
// another namespace or file breaks the test below.
int throwing_here() { throw util::KnownError("boom"); }

TEST(Texts, TraceOfAnError) {
    try {
        throwing_here();
    } catch (const std::exception& e) {
        const std::vector<std::string> lines = get_trace_string(e);
        // One frame, that of the throwing function, and then an empty last line.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[0].starts_with("  File \"vexa/tests/core/common_test.cpp\", line "))
            << lines[0];
        EXPECT_TRUE(lines[0].ends_with(", in vexa::core::{anonymous}::throwing_here")) << lines[0];
        EXPECT_EQ(lines[1], "");
    }
    // A plain standard exception carries no recorded place, which gives an empty list rather than
    // a list with one empty line.
    EXPECT_TRUE(get_trace_string(std::runtime_error("library")).empty());
}

class CommonWithState : public test::FoundationTest {
  protected:
    void SetUp() override {
        FoundationTest::SetUp();
        // The debug level matters because log() reads this file back. The state database has to be
        // initialised before state_db() is used below.
        init_logging(work() / "log.txt", "debug");
        init_state_db(work() / "state.db");
        state_db()->exec(
            "CREATE TABLE items (item_id INTEGER PRIMARY KEY, item_key TEXT, name TEXT, size "
            "INTEGER)");
        for (const char* row : {"(1, 'k1', 'alpha', 10)", "(2, 'k2', 'beta', 20)",
                                "(3, 'k3', 'twin', 30)", "(4, 'k4', 'twin', 40)"}) {
            state_db()->exec(std::string("INSERT INTO items VALUES ") + row);
        }
    }
    void TearDown() override {
        // Logging moves to another file before the base class tears down, so log.txt is no longer
        // the open log by then.
        init_logging(temp_ / "after.log", "error");
        FoundationTest::TearDown();
    }
    std::string log() const { return read_file(work() / "log.txt"); }

    // The arguments are the id column, the key column and the table. An empty key column makes a
    // table without keys, as a later test shows.
    const ItemTable items_{"item_id", "item_key", "items"};
};

struct Item {
    std::int64_t item_id = 0;
    std::string item_key;
    std::string name;
};
// The described member names match the column names. The size column has no member here, and
// reading a record still succeeds.
BOOST_DESCRIBE_STRUCT(Item, (), (item_id, item_key, name))

TEST_F(CommonWithState, LookupPrecedence) {
    // A lookup does not answer what the selector already holds: asking for the key by key, or for
    // the id by id, gives nullopt. When a name is given as well, it decides: alpha with k2 finds
    // row 1, not row 2.
    const struct {
        const char* what;
        ItemSelector selector;
        std::optional<std::int64_t> id;
        std::optional<std::string> key;
    } cases[] = {
        {"by key", {.key = "k2"}, 2, std::nullopt},
        {"by name", {.name = "alpha"}, 1, "k1"},
        {"name wins over key", {.name = "alpha", .key = "k2"}, 1, "k1"},
        {"by id", {.item_id = 2}, std::nullopt, "k2"},
        {"name wins over id", {.name = "beta", .item_id = 1}, 2, "k2"},
        {"no match", {.name = "nobody", .key = "k9", .item_id = 9}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(items_.get_item_id(c.selector), c.id) << c.what;
        EXPECT_EQ(items_.get_item_key(c.selector), c.key) << c.what;
    }

    // Raw records use another precedence than the lookups above: id first, then name, then key. So
    // alpha, k1 and id 2 together give row 2.
    const struct {
        const char* what;
        ItemSelector selector;
        std::optional<std::int64_t> id;
    } records[] = {
        {"by key", {.key = "k2"}, 2},
        {"id wins over name and key", {.name = "alpha", .key = "k1", .item_id = 2}, 2},
        {"name wins over key", {.name = "beta", .key = "k1"}, 2},
        {"a shared name: the first row", {.name = "twin"}, 3},
        {"missing", {.key = "k9"}, std::nullopt},
    };
    for (const auto& c : records) {
        const auto row = items_.get_item_raw_record(c.selector);
        // Being an ASSERT, it ends the test on a mismatch, so *c.id below is read only when it
        // holds a value.
        ASSERT_EQ(row.has_value(), c.id.has_value()) << c.what;
        if (row) {
            EXPECT_EQ((*row)["item_id"], *c.id) << c.what;
        }
    }
    EXPECT_EQ(items_.get_item_raw_record({.item_id = 1}),
              Json({{"item_id", 1}, {"item_key", "k1"}, {"name", "alpha"}, {"size", 10}}));
    EXPECT_THROW((void)items_.get_item_raw_record({}), std::invalid_argument);

    const auto item = items_.get_item_record<Item>({.key = "k3"});
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->name, "twin");
    EXPECT_FALSE(items_.get_item_record<Item>({.key = "k9"}).has_value());
}

TEST_F(CommonWithState, LookupsOnALentConnectionSeeItsScopeAndKeylessTablesRefuseKeys) {
    // Reads on the caller's connection see what its scope wrote before the scope commits.
    state_db()->connection([&](sqlite::SqliteConnection& connection) {
        connection.run("INSERT INTO items VALUES (5, 'k5', 'fresh', 50)");
        EXPECT_EQ(items_.get_item_id({.key = "k5"}, connection), 5);
        EXPECT_EQ(items_.get_item_key({.name = "fresh"}, connection), "k5");
        EXPECT_EQ((*items_.get_item_raw_record({.item_id = 5}, connection))["size"], 50);
        EXPECT_EQ(items_.get_item_id({.name = "nobody"}, connection), std::nullopt);
    });
    // Once the scope has ended, a lookup without a lent connection sees the row too.
    EXPECT_EQ(items_.get_item_id({.key = "k5"}), 5);

    // Without a key column, lookups by name still work, while selecting by key or asking for a key
    // throws.
    const ItemTable keyless{"item_id", "", "items"};
    EXPECT_EQ(keyless.get_item_id({.name = "beta"}), 2);
    EXPECT_EQ((*keyless.get_item_raw_record({.name = "alpha"}))["item_id"], 1);
    EXPECT_THROW((void)keyless.get_item_id({.key = "k1"}), std::invalid_argument);
    EXPECT_THROW((void)keyless.get_item_key({.item_id = 1}), std::invalid_argument);
}

TEST_F(CommonWithState, LookupsWithoutSelectorsTouchNoDatabase) {
    // With a directory in place of the database file, a nullopt answer shows that nothing was
    // opened. The last check proves that the trap works.
    fs::remove(work() / "state.db");
    fs::create_directory(work() / "state.db");  // any connection would now fail
    EXPECT_EQ(items_.get_item_id({.item_id = 1}), std::nullopt);
    EXPECT_EQ(items_.get_item_key({.key = "k1"}), std::nullopt);
    EXPECT_THROW((void)items_.get_item_id({.key = "k1"}), sqlite::Error);
}

TEST_F(CommonWithState, NamedClasses) {
    // The requested name is lower-cased before the search, so BASIC finds basic, and the log
    // speaks of kerberos.
    const util::OrderedMap<int> classes{{"basic", 1}, {"none", 2}};
    EXPECT_EQ(get_named_class("AuthType", &classes, "BASIC"), 1);
    EXPECT_EQ(get_named_class("AuthType", &classes, "none"), 2);
    EXPECT_EQ(get_named_class("AuthType", &classes, ""), std::nullopt);
    EXPECT_EQ(get_named_class("AuthType", &classes, "Kerberos"), std::nullopt);
    // The map type is spelled out because it cannot be deduced from nullptr.
    EXPECT_EQ(get_named_class<util::OrderedMap<int>>("XMLABackend", nullptr, "vaz"), std::nullopt);
    const std::string text = log();
    EXPECT_NE(text.find("ERROR - class name is empty\n"), std::string::npos);
    EXPECT_NE(text.find("ERROR - AuthType have no such class: kerberos\n"), std::string::npos);
    EXPECT_NE(text.find("ERROR - XMLABackend have no classes\n"), std::string::npos);
}

}  // namespace
}  // namespace vexa::core

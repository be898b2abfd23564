/*
 * Runs the typed table preview on an engine that serves canned rows and checks the JSON, log lines
 * and errors that result. A test builds the engine and assigns its rows, then get_preview_data
 * finds the table's item in get_preview_nav and fetches the rows through get_raw_preview. The fake
 * records the item and size it was asked for, so rows must be set before the call and the records
 * read after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/connection.hpp"
#include "support/connection_env.hpp"
#include "util/json_writer.hpp"

namespace vexa::core {
namespace {

using Json = nlohmann::ordered_json;
using data::Value;
using ::testing::HasSubstr;

// An engine whose one previewable table "sheet" (file "a.csv") has the rows a test gives.
class PreviewEngine : public Connection {
  public:
    using Connection::Connection;
    // The wanted table is the second item and the only one with a "sheet" key, so a lookup that
    // just took the first would fail at asked_for.at("sheet").
    std::vector<NavItem> get_preview_nav() override {
        return {{{"table", "other"}, {"file", "b.csv"}},
                {{"table", "sheet"}, {"file", "a.csv"}, {"sheet", "S1"}}};
    }
    // Returns the rows whole whatever the size, so the output depends on the rows alone and the
    // size is checked through asked_size.
    Rows get_raw_preview(const NavItem& nav_item, std::int64_t size) override {
        asked_for = nav_item;
        asked_size = size;
        return rows;
    }
    Rows rows;
    NavItem asked_for;
    std::int64_t asked_size = 0;
};

EngineClass preview_engine() {
    EngineClass engine;
    engine.class_name = "EngineConnectionTestPreview";
    engine.name = "preview";
    engine.have_preview = true;
    engine.options = [] {
        return std::vector<models::UserOption>{models::header_row_option(),
                                               models::load_schema_option()};
    };
    engine.factory = engine_factory<PreviewEngine>();
    return engine;
}

// Spacing is lost in the round trip but key order still counts, as ordered_json compares objects
// in insertion order. An imposed schema is therefore expected with "dtype" before "nulls", a
// detected one the other way round.
Json json_of(const PreviewData& preview) {
    util::JsonWriter out;
    write_json(out, preview);
    return Json::parse(out.view());
}

// A default-built Value is the null cell: it is counted in "nulls" and not in "dtypes_detected".
const Value k_none;

struct PreviewCase {
    std::string name;
    Json options;
    Rows rows;
    bool use_params;
    bool use_schema;
    Json expected;
};

class Previews : public test::ConnectionTest {
  protected:
    // The cast is unchecked and relies on preview_engine's factory making a PreviewEngine.
    std::shared_ptr<PreviewEngine> engine(const Json& options) {
        return std::static_pointer_cast<PreviewEngine>(
            test::build(preview_engine(), test::connection_params("preview", options)));
    }
};

TEST_F(Previews, TheTypedPreviewDetectsOrImposesColumnTypes) {
    const Value a("a"), b("b"), x("x");
    const Value one(std::int64_t{1}), two(std::int64_t{2}), half(3.5), yes(true);
    // The index counts from 0, so 1 picks the second column, and the name replaces the header's
    // "b" with "B".
    const Json int_schema = {{"schema", {{{"index", 1}, {"name", "B"}, {"dtype", "int"}}}}};
    // header_row also counts from 0: with 2, the rows x, x, a, 1 lose the first two, a becomes the
    // name and 1 the data. Detection counts cells per type: 1, "x", 2 give two ints against one
    // string, so the column is int, yet "x" stays in the data. An imposed type is stricter: under
    // int, the cells 1, 3.5 and null become 1, null, null with "nulls" 2.
    const std::vector<PreviewCase> cases = {
        {"no rows", nullptr, {}, true, false, {{"schema", Json::array()}, {"data", Json::array()}}},
        {"fewer rows than the header row",
         {{"header_row", 2}},
         {{a}, {b}},
         true,
         false,
         {{"schema", Json::array()}, {"data", Json::array()}}},
        {"rows above the header are skipped",
         {{"header_row", 2}},
         {{x}, {x}, {a}, {one}},
         true,
         false,
         Json::parse(R"({"schema":[{"name":"a","index":0,"dtypes_detected":{"int":1},"nulls":0,
                         "dtype":"int"}],"data":[[1]]})")},
        {"the most common type wins; a boolean is no int",
         nullptr,
         {{a, b}, {one, yes}, {x, yes}, {two, k_none}},
         true,
         false,
         Json::parse(R"({"schema":[
             {"name":"a","index":0,"dtypes_detected":{"int":2,"string":1},"nulls":0,"dtype":"int"},
             {"name":"b","index":1,"dtypes_detected":{"boolean":2},"nulls":1,"dtype":"boolean"}],
             "data":[[1,true],["x",true],[2,null]]})")},
        {"among equal counts the type met first wins; empty columns are null",
         nullptr,
         {{a, b}, {x, k_none}, {one, k_none}},
         true,
         false,
         Json::parse(R"({"schema":[
             {"name":"a","index":0,"dtypes_detected":{"string":1,"int":1},"nulls":0,
              "dtype":"string"},
             {"name":"b","index":1,"dtypes_detected":{},"nulls":2,"dtype":"null"}],
             "data":[["x",null],[1,null]]})")},
        {"an imposed schema keeps its columns only and nulls cells of another type",
         int_schema,
         {{a, b}, {x, one}, {x, half}, {x, k_none}},
         true,
         true,
         Json::parse(R"({"schema":[{"name":"B","index":1,"dtypes_detected":{},"dtype":"int",
                         "nulls":2}],"data":[[1],[null],[null]]})")},
        {"no stored schema: the types are detected",
         nullptr,
         {{a}, {one}},
         true,
         true,
         Json::parse(R"({"schema":[{"name":"a","index":0,"dtypes_detected":{"int":1},"nulls":0,
                         "dtype":"int"}],"data":[[1]]})")},
        {"without params the options are not read",
         {{"header_row", 1}, {"schema", int_schema["schema"]}},
         {{a}, {one}},
         false,
         false,
         Json::parse(R"({"schema":[{"name":"a","index":0,"dtypes_detected":{"int":1},"nulls":0,
                         "dtype":"int"}],"data":[[1]]})")},
        {"without params but with a schema: no columns and empty rows",
         int_schema,
         {{a, b}, {one, two}, {one, two}},
         false,
         true,
         Json::parse(R"({"schema":[],"data":[[],[]]})")},
    };
    for (const PreviewCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = engine(c.options);
        conn->rows = c.rows;
        EXPECT_EQ(json_of(conn->get_preview_data("sheet", c.use_params, c.use_schema, 7)),
                  c.expected);
        // The item arrives with its extra key, and the size is passed on as given, even with a
        // header row at 2.
        EXPECT_EQ(conn->asked_for.at("sheet"), "S1");
        EXPECT_EQ(conn->asked_size, 7);
    }
}

TEST_F(Previews, TheSchemaDecisionIsLogged) {
    // A schema is asked for but none is stored, so the call falls back to detection and logs that.
    auto conn = engine(nullptr);
    conn->rows = {{Value("a")}};
    (void)conn->get_preview_data("sheet", true, true);
    EXPECT_THAT(log(), HasSubstr("DEBUG - Empty input schema\n"));
    EXPECT_THAT(log(), HasSubstr("DEBUG - call Connection.get_preview_data\n"));
    EXPECT_EQ(conn->asked_size, default_preview_size());

    auto imposed = engine({{"schema", {{{"index", 0}, {"name", "A"}, {"dtype", "date"}}}}});
    imposed->rows = {{Value("a")}};
    (void)imposed->get_preview_data("sheet", true, true);
    EXPECT_THAT(log(), HasSubstr("DEBUG - Using schema: {0: SchemaItemIn(index=0, name='A', "
                                 "dtype='date')}\n"));
}

TEST_F(Previews, StoredSettingsOfTheTableAndFileApply) {
    // The setting is saved under the table and file of the second navigation item, and the engine
    // is given only the connection key. With header row 1, "title" is skipped and "a" names the
    // column; with row 0 the data would be [["a"],[1]].
    const std::int64_t id = store_connection("stored", "preview", Json::object());
    apply_setting(id, {{"header_row", 1}}, "sheet", "a.csv");
    auto params = test::connection_params("preview");
    params.connection_key = "stored";
    auto conn = std::static_pointer_cast<PreviewEngine>(test::build(preview_engine(), params));
    conn->rows = {{Value("title")}, {Value("a")}, {Value(std::int64_t{1})}};
    const Json preview = json_of(conn->get_preview_data("sheet"));
    EXPECT_EQ(preview["schema"][0]["name"], "a");
    EXPECT_EQ(preview["data"], Json::parse("[[1]]"));
}

TEST_F(Previews, AnUnknownTableIsA404AndTheTablesComeFromTheNavigation) {
    // Table names match by case: "Sheet" does not find "sheet".
    auto conn = engine(nullptr);
    try {
        (void)conn->get_preview_data("Sheet");
        FAIL() << "no error";
    } catch (const util::HttpError& error) {
        EXPECT_EQ(error.status_code(), 404);
        EXPECT_EQ(error.detail(), "Nav item not found");
    }
    EXPECT_THAT(log(), HasSubstr("ERROR - Nav item not found\n"));
    EXPECT_EQ(conn->get_tables_preview(), (std::vector<std::string>{"other", "sheet"}));

    EngineClass plain;
    plain.class_name = "Connection";
    auto base = test::build(plain, test::connection_params("plain"));
    EXPECT_THROW((void)base->get_preview_data("sheet"), util::HttpError);
}

TEST_F(Previews, AnItemWithoutATableListsAsError) {
    class NoTable : public PreviewEngine {
      public:
        using PreviewEngine::PreviewEngine;
        std::vector<NavItem> get_preview_nav() override { return {{{"file", "a.csv"}}}; }
    };
    // Only the factory differs from the usual engine. The item without a "table" key keeps its
    // place in the list as "error" instead of making the call throw.
    EngineClass engine = preview_engine();
    engine.factory = engine_factory<NoTable>();
    EXPECT_EQ(test::build(engine, test::connection_params("preview"))->get_tables_preview(),
              std::vector<std::string>{"error"});
}

}  // namespace
}  // namespace vexa::core

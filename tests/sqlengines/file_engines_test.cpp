// The Parquet and JSON engines on real files: their classes and forms, the load statements
// their options make, listing, describing and querying the tables, and the preview road of a
// file engine that previews.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/common.hpp"
#include "sqlengines/engine_checks.hpp"
#include "sqlengines/json.hpp"
#include "sqlengines/parquet.hpp"
#include "support/file_engine_env.hpp"
#include "util/error.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {
namespace {

namespace fs = std::filesystem;
using data::Value;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Keeps the order of the form, so callers can pin the sequence of the fields with ElementsAre and
// not just their presence.
std::vector<std::string> names_of(const std::vector<models::UserOption>& form) {
    std::vector<std::string> names;
    for (const auto& option : form) names.push_back(option.name);
    return names;
}

// Fixture for both engines over one data folder. The builders take the options by value and write
// root_path last, so a case can't point an engine elsewhere and its own table of options stays
// unchanged. Every call asks for another engine object; tests that follow state across objects
// rely on that.
class FileEngines : public test::FileEngineTest {
  protected:
    std::string root() { return data_files().string(); }
    std::shared_ptr<EngineConnectionDuckDBFile> parquet(Json options = Json::object()) {
        options["root_path"] = root();
        return file_engine(parquet_engine_class(), options);
    }
    std::shared_ptr<EngineConnectionDuckDBFile> json(Json options = Json::object()) {
        options["root_path"] = root();
        return file_engine(json_engine_class(), options);
    }
};

// Needs no files, since it reads only the class descriptions. The JSON form is the five Parquet
// fields in the same order, followed by auto_detect and records.
TEST(FileEngineClasses, ParquetAndJsonDeclareTheirNamesExtensionsAndForms) {
    const core::EngineClass parquet = parquet_engine_class();
    test::expect_engine_class(parquet, {.class_name = "EngineConnectionParquet",
                                        .name = "parquet",
                                        .display_name = "Parquet Files",
                                        .icon_file = "parquet.svg",
                                        .dialect = "duckdb",
                                        .kind = models::ConnectionKind::local,
                                        .extensions = {"parquet"}});
    EXPECT_THAT(names_of(parquet.custom_option_description()),
                ElementsAre("root_path", "path_pattern", "include_subdirectories", "cache",
                            "load_to_memory"));

    const core::EngineClass json = json_engine_class();
    test::expect_engine_class(json, {.class_name = "EngineConnectionJson",
                                     .name = "json",
                                     .display_name = "JSON Files",
                                     .icon_file = "json.svg",
                                     .dialect = "duckdb",
                                     .kind = models::ConnectionKind::local,
                                     .extensions = {"json"}});
    EXPECT_THAT(names_of(json.custom_option_description()),
                ElementsAre("root_path", "path_pattern", "include_subdirectories", "cache",
                            "load_to_memory", "auto_detect", "records"));
    const models::UserOption& records = records_option();
    EXPECT_EQ(records.value_type, models::OptionValueType::choice);
    EXPECT_EQ(*records.options,
              (util::JsonObject{{"auto", "auto"}, {"true", "true"}, {"false", "false"}}));
    EXPECT_EQ(records.default_value, models::OptionDefault(std::string("auto")));
    EXPECT_EQ(auto_detect_option().default_value, models::OptionDefault(true));
    EXPECT_EQ(auto_detect_option().value_type, models::OptionValueType::bool_);

    // The base is never registered: its name is empty.
    EXPECT_EQ(duckdb_file_engine_class().name, "");
}

TEST_F(FileEngines, RegisteredEnginesAreFoundByNameAndByExtension) {
    register_parquet();
    register_json();
    const core::EngineRegistry& registry = core::engine_registry();
    // For these two engines the file extension equals the engine name, so one string serves as the
    // key of all three lookups. A kind with several extensions would need them listed separately.
    for (const char* name : {"parquet", "json"}) {
        ASSERT_TRUE(registry.engines().contains(name)) << name;
        EXPECT_EQ(registry.engine_extensions().at(name)->name, name);
        EXPECT_EQ(registry.engine_kind().at(name), models::ConnectionKind::local);
    }
    // Only root_path is passed in. The values of records and auto_detect checked below therefore
    // come from the form's defaults, filled in while the engine is made, and the cast shows that
    // the factory builds the JSON class itself.
    const auto made = core::make_engine(registry.engines().at("json"),
                                        test::connection_params("json", {{"root_path", root()}}));
    EXPECT_NE(dynamic_cast<EngineConnectionJson*>(made.get()), nullptr);
    EXPECT_EQ(made->custom_options().at("records"), "auto");
    EXPECT_EQ(made->custom_options().at("auto_detect"), true);
}

// add_load_parameters appends to whatever text it gets, so a bare "S" stands for the load
// statement and no file has to exist. The engine's options, defaults included, are what decides
// the suffix.
TEST_F(FileEngines, LoadArgumentsComeOnlyFromSetOptionsTheFunctionTakes) {
    struct Case {
        std::string name;
        Json options;
        std::string arguments;
    };
    // Arguments follow the order in which the options are stored: records given first is written
    // first. A false auto_detect, even as the text "FALSE", is left out rather than written as
    // False, and an empty records is left out without its default coming back, so the fourth case
    // yields just "S". Options that are no reader arguments, such as cache, add nothing.
    const std::vector<Case> cases = {
        {"defaults", Json::object(), ", auto_detect=True, records='auto'"},
        {"stored order",
         {{"records", "true"}, {"auto_detect", true}},
         ", records='true', auto_detect=True"},
        {"auto detect off as text", {{"auto_detect", "FALSE"}}, ", records='auto'"},
        {"records empty", {{"records", ""}, {"auto_detect", false}}, ""},
        {"unknown and unrelated options",
         {{"sheet", "x"}, {"cache", true}},
         ", auto_detect=True, records='auto'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json(c.options)->add_load_parameters("S"), "S" + c.arguments);
    }
    // A Parquet connection that still carries JSON options drops them when it is built.
    const auto stale = parquet({{"auto_detect", true}, {"records", "true"}});
    EXPECT_FALSE(stale->custom_options().contains("records"));
    EXPECT_EQ(stale->add_load_parameters("S"), "S");
}

// The engine is built outside the try block, so the bad value must pass construction and be
// refused only when the statement is put together. The text would close the quoted argument and
// start a second statement if it were copied in.
TEST_F(FileEngines, AValueOutsideItsChoicesNeverReachesTheStatement) {
    const auto engine = json({{"records", "auto') ; DROP TABLE x; --"}});
    try {
        (void)engine->add_load_parameters("S");
        // FAIL records the failure and returns from the test body, so it doesn't reach the catch
        // below. An exception of another type isn't caught here either and fails the test.
        FAIL() << "no error";
    } catch (const util::KnownError& error) {
        EXPECT_EQ(error.status_code(), 400);
        EXPECT_THAT(error.message(), HasSubstr("records"));
    }
}

TEST_F(FileEngines, ParquetFilesAreListedDescribedAndQueried) {
    write_parquet(data_files() / "sales.parquet",
                  "SELECT range AS id, 'n' || range AS name FROM range(5)");
    // The name tests two things at once: the apostrophe has to survive inside the quoted path of
    // the load statement, and the blank becomes an underscore in the table name. The result,
    // it's_q, keeps its apostrophe, so queries must put it in double quotes.
    write_parquet(data_files() / "it's q.parquet", "SELECT 42 AS answer");
    // Lies in the same folder but has another extension, so it must neither become a table nor
    // make the load fail.
    write_file(data_files() / "notes.txt", "not parquet");
    const auto engine = parquet();
    EXPECT_THAT(test::texts(engine->get_tables(false)), UnorderedElementsAre("sales", "it's_q"));
    EXPECT_TRUE(engine->get_views(false).empty());

    const auto fields = engine->get_fields(false, "sales");
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 2U);
    // The four cells match the columns of fields_query: name, type, key and is_primarykey. With no
    // key the third is null, and comparing null with 'PRI' gives null again, not false.
    EXPECT_EQ((*fields)[0], (std::vector<Value>{Value("id"), Value("BIGINT"), Value(), Value()}));
    EXPECT_EQ((*fields)[1],
              (std::vector<Value>{Value("name"), Value("VARCHAR"), Value(), Value()}));

    // rows_of joins cells with commas and rows with a bar, and puts texts in double quotes, which
    // tells the number 0 from a text "0".
    EXPECT_EQ(rows_of(*engine, "SELECT id, name FROM sales ORDER BY id"),
              R"(0,"n0"|1,"n1"|2,"n2"|3,"n3"|4,"n4")");
    EXPECT_EQ(rows_of(*engine, R"(SELECT answer FROM "it's_q")"), "42");
    // exec leaves the limit to the text; the query road writes it in.
    auto stream = engine->exec("SELECT * FROM sales", 2);
    // The rows are summed over batches because a stream may split its result; the size of one
    // batch proves nothing about the total.
    std::size_t rows = 0;
    while (auto batch = stream->next()) rows += batch->num_rows();
    EXPECT_EQ(rows, 5U);
    EXPECT_EQ(engine->execute_query("SELECT id FROM sales ORDER BY id", 2).plain_data()->size(),
              2U);
}

// Only the text of the statements is compared, so no table a"b has to exist. Inside a quoted SQL
// identifier a double quote is written twice; a single one would end the name after a.
TEST_F(FileEngines, AQuoteInATableNameIsDoubledInTheDescription) {
    const auto engine = parquet();
    EXPECT_EQ(engine->fields_query(false, R"(a"b)", "table"),
              "SELECT column_name, column_type AS data_type, key, (key = 'PRI') AS is_primarykey "
              R"(FROM (DESCRIBE TABLE "a""b"))");
    EXPECT_EQ(engine->tables_query(true),
              "SELECT DISTINCT table_name FROM duckdb_tables() WHERE NOT internal");
}

TEST_F(FileEngines, JsonFilesLoadWithTheirReaderOptions) {
    write_file(data_files() / "people.json", R"([{"id":1,"name":"Анна"},{"id":2,"name":"b"}])");
    // One value per line, while people.json is a single array of objects. Both layouts must load
    // as rows with named columns under "auto" and under "true": three lines give count 3 and
    // max(x) 3.
    write_file(data_files() / "lines.json", "{\"x\":1}\n{\"x\":2}\n{\"x\":3}\n");
    for (const char* records : {"auto", "true"}) {
        SCOPED_TRACE(records);
        const auto engine = json({{"records", records}});
        EXPECT_THAT(test::texts(engine->get_tables(false)),
                    UnorderedElementsAre("people", "lines"));
        EXPECT_EQ(rows_of(*engine, "SELECT id, name FROM people ORDER BY id"), R"(1,"Анна"|2,"b")");
        EXPECT_EQ(rows_of(*engine, "SELECT count(*), max(x) FROM lines"), "3,3");
    }
    // Not as records: each value is one column of its own.
    const auto whole = json({{"records", "false"}});
    // The three lines are still three rows, but x is no longer a column, so the query counts rows
    // and the description has one field.
    EXPECT_EQ(rows_of(*whole, "SELECT count(*) FROM lines"), "3");
    const auto fields = whole->get_fields(false, "lines");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->size(), 1U);
}

// One damaged file is enough to fail the open. The same failure then shows in three forms: an
// exception from open, an error text in the report of execute_query, and a KnownError from
// get_tables.
TEST_F(FileEngines, AFileThatCannotBeLoadedIsA400WithDuckDBsMessage) {
    write_file(data_files() / "bad.parquet", "this is not parquet");
    const auto engine = parquet();
    try {
        engine->open();
        FAIL() << "no error";
    } catch (const util::HttpError& error) {
        EXPECT_EQ(error.status_code(), 400);
        EXPECT_THAT(error.detail().get<std::string>(), HasSubstr("bad.parquet"));
    }
    // On the query road the failure travels in the result, and the listing reports it.
    const core::Reporter report = parquet()->execute_query("SELECT 1");
    // SELECT 1 names no table and still fails, because the files are loaded before the query runs.
    EXPECT_THAT(report.error, HasSubstr("Unexpected exception in code: "));
    EXPECT_THROW((void)parquet()->get_tables(false), util::KnownError);
}

TEST_F(FileEngines, ALoadReplacesTheTableOfItsFile) {
    write_parquet(data_files() / "t.parquet", "SELECT 1 AS v");
    // Both options are needed: a cached memory database stays open after a result is read, so the
    // table of the first load is still there to be kept or replaced.
    const auto engine = parquet({{"load_to_memory", true}, {"cache", true}});
    EXPECT_EQ(rows_of(*engine, "SELECT v FROM t"), "1");
    write_parquet(data_files() / "t.parquet", "SELECT 2 AS v");
    engine->open();
    engine->create_views();
    // The file already holds 2, but create_views without an argument leaves an existing table as
    // it is. Passing true below loads the file again, and the answer becomes 2.
    EXPECT_EQ(rows_of(*engine, "SELECT v FROM t"), "1");
    engine->open();
    engine->create_views(true);
    EXPECT_EQ(rows_of(*engine, "SELECT v FROM t"), "2");
    // The memory cache belongs to the process, so without this the entry would outlive the test.
    engine->refresh();
}

// A Parquet engine that previews its files: the navigation is the file set, the raw rows come
// from the test.
class PreviewingParquet : public EngineConnectionParquet {
  public:
    using EngineConnectionParquet::EngineConnectionParquet;
    // Builds one item for each file of the set, with the table name and the relative path, and
    // opens no database.
    std::vector<core::NavItem> get_preview_nav() override {
        std::vector<core::NavItem> nav;
        for (const auto& [table, file] : file_options().get_file_paths_relative()) {
            nav.push_back({{"table", table}, {"file", file}});
        }
        return nav;
    }
    // Ignores both arguments and gives the same rows for any item. The first row holds the column
    // names; the values under it, integers and texts, are what the field types int and string are
    // derived from.
    core::Rows get_raw_preview(const core::NavItem&, std::int64_t) override {
        return {{Value("v"), Value("label")},
                {Value(std::int64_t{1}), Value("a")},
                {Value(std::int64_t{2}), Value("b")}};
    }
};

core::EngineClass previewing_parquet_class() {
    core::EngineClass engine = parquet_engine_class().derive("EngineConnectionTestPreviewing");
    engine.name = "previewing";
    engine.have_preview = true;
    // The form is the common file options plus the header row and load schema. An option missing
    // from the form is dropped when a connection is built, so the schema used in the test below
    // depends on this list.
    engine.options = [] {
        std::vector<models::UserOption> form = duckdb_file_options();
        form.push_back(models::header_row_option());
        form.push_back(models::load_schema_option());
        return form;
    };
    engine.factory = core::engine_factory<PreviewingParquet>();
    return engine;
}

// The source of an answer shows in its shape: the preview gives two cells with types such as int,
// DuckDB gives four cells with types such as INTEGER. The column names are equal in both, so they
// can't tell the two apart.
TEST_F(FileEngines, APreviewingEngineAnswersFromItsPreviewUntilItsDataAreCached) {
    write_parquet(data_files() / "t.parquet", "SELECT 1::INTEGER AS v, 'a' AS label");
    const auto preview = [&](Json options) {
        options["root_path"] = root();
        return file_engine(previewing_parquet_class(), options);
    };
    const std::vector<std::vector<Value>> preview_fields = {{Value("v"), Value("int")},
                                                            {Value("label"), Value("string")}};
    const auto plain = preview(Json::object());
    EXPECT_THAT(test::texts(plain->get_tables(false)), ElementsAre("t"));
    EXPECT_EQ(plain->get_fields(false, "t"), preview_fields);
    // Listing and describing were both answered from the preview, without opening the database.
    EXPECT_FALSE(plain->is_open());

    // A load schema renames and retypes what the preview shows.
    const Json schema = Json::array({{{"name", "V"}, {"index", 0}, {"dtype", "string"}}});
    // The schema names only index 0, so v becomes V with type string, and label, which no entry
    // mentions, drops out of the result.
    EXPECT_EQ(preview({{"schema", schema}})->get_fields_preview("t"),
              (core::Rows{{Value("V"), Value("string")}}));
    EXPECT_THROW((void)plain->get_fields(false, "missing"), util::HttpError);

    const Json cached = {{"cache", true}, {"load_to_memory", true}};
    const auto before = preview(cached);
    // Caching is switched on but nothing is loaded yet, so the preview still answers. The query on
    // the next line loads the data.
    EXPECT_EQ(before->get_fields(false, "t"), preview_fields);
    EXPECT_EQ(rows_of(*before, "SELECT v FROM t"), "1");
    // A new object finds the data loaded although it never opened anything: the state belongs to
    // the shared cache entry, not to the object that filled it. From then on the fields come from
    // the real table.
    const auto after = preview(cached);
    EXPECT_TRUE(after->is_loaded());
    EXPECT_EQ(after->get_fields(false, "t"),
              (core::Rows{{Value("v"), Value("INTEGER"), Value(), Value()},
                          {Value("label"), Value("VARCHAR"), Value(), Value()}}));
    after->refresh();
}

}  // namespace
}  // namespace vexa::sqlengines

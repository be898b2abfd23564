// The member values and counts of the local backend: the statements in each source dialect,
// the same statements run on real SQLite and DuckDB files over a saved query spread over lines,
// the failures that end the request, and the child counts and All counts of the Execute road
// over them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/data_model.hpp"
#include "core/engine_registry.hpp"
#include "olap/vaz_backend.hpp"
#include "support/catalogue_env.hpp"
#include "support/sqlite_engine.hpp"
#include "util/error.hpp"
#include "xml/document.hpp"
#include "xml/writer.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/execute_handler.hpp"

namespace vexa::olap {
namespace {

using mdxparse::MDFilter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using xmla::ContentPtr;
using xmla::ExecuteHandler;
using xmla::member_property_type;
using xmla::XMLAError;

MDFilter element(const std::string& table, const std::string& column,
                 std::vector<std::string> values) {
    MDFilter filter;
    filter.item.table = table;
    filter.item.column = column;
    filter.mode = MDFilter::ELEMENT;
    filter.values = std::move(values);
    return filter;
}

MDFilter substring(const std::string& table, const std::string& column, const std::string& text) {
    MDFilter filter = element(table, column, {text});
    filter.mode = MDFilter::SUBSTRING;
    return filter;
}

mdxparse::Item field(const std::string& table, const std::string& column) {
    mdxparse::Item item;
    item.table = table;
    item.column = column;
    return item;
}

TEST(VazMemberStatements, DistinctAndCountOverTheWholeSavedQueryInEachDialect) {
    // The WHERE on the second line stays inside the derived table.
    const std::string query = "SELECT region, city\nFROM sales\nWHERE active = 1";
    const std::string from = " FROM (" + query + ") AS sub";
    const struct {
        sql::Dialect dialect;
        std::string values;     // the ELEMENT filter of two values
        std::string substring;  // a SUBSTRING filter
        std::string count;      // of a name holding both quote characters
    } cases[] = {
        {sql::Dialect::duckdb,
         "select * from (SELECT DISTINCT \"region\" AS \"region\"" + from +
             ") as sub where \"region\" IN ('North', 'O''Hara')",
         "select * from (SELECT DISTINCT \"region\" AS \"region\"" + from +
             ") as sub where \"region\" ILIKE '%or%'",
         "SELECT COUNT(DISTINCT \"a\"\"b`c\") + COALESCE(MAX(CASE WHEN \"a\"\"b`c\" IS NULL "
         "THEN 1 ELSE 0 END), 0) AS cnt" +
             from},
        {sql::Dialect::postgres,
         "select * from (SELECT DISTINCT \"region\" AS \"region\"" + from +
             ") as sub where \"region\" IN ('North', 'O''Hara')",
         "select * from (SELECT DISTINCT \"region\" AS \"region\"" + from +
             ") as sub where \"region\" ILIKE '%or%'",
         "SELECT COUNT(DISTINCT \"a\"\"b`c\") + COALESCE(MAX(CASE WHEN \"a\"\"b`c\" IS NULL "
         "THEN 1 ELSE 0 END), 0) AS cnt" +
             from},
        {sql::Dialect::mysql,
         "select * from (SELECT DISTINCT `region` AS `region`" + from +
             ") as sub where `region` IN ('North', 'O''Hara')",
         "select * from (SELECT DISTINCT `region` AS `region`" + from +
             ") as sub where LOWER(`region`) LIKE LOWER('%or%')",
         "SELECT COUNT(DISTINCT `a\"b``c`) + COALESCE(MAX(CASE WHEN `a\"b``c` IS NULL THEN 1 "
         "ELSE 0 END), 0) AS cnt" +
             from},
        {sql::Dialect::sqlite,
         "select * from (SELECT DISTINCT \"region\" AS \"region\"" + from +
             ") as sub where \"region\" IN ('North', 'O''Hara')",
         "select * from (SELECT DISTINCT \"region\" AS \"region\"" + from +
             ") as sub where LOWER(\"region\") LIKE LOWER('%or%')",
         "SELECT COUNT(DISTINCT \"a\"\"b`c\") + COALESCE(MAX(CASE WHEN \"a\"\"b`c\" IS NULL "
         "THEN 1 ELSE 0 END), 0) AS cnt" +
             from},
    };
    for (const auto& c : cases) {
        const std::string_view name = sql::dialect_name(c.dialect);
        EXPECT_EQ(VAZBackend::values_sql(
                      query, "region", element("Sales", "region", {"North", "O'Hara"}), c.dialect),
                  c.values)
            << name;
        EXPECT_EQ(
            VAZBackend::values_sql(query, "region", substring("Sales", "region", "or"), c.dialect),
            c.substring)
            << name;
        EXPECT_EQ(VAZBackend::count_sql(query, "a\"b`c", c.dialect), c.count) << name;
        // A closing semicolon would end the statement inside the brackets.
        EXPECT_EQ(VAZBackend::count_sql(query + " ;\n", "a\"b`c", c.dialect), c.count) << name;
    }
}

// ---- on real files ----

// Test engines that read the same files but write their statements in another dialect: MySQL's
// backquoted names on SQLite, PostgreSQL's ILIKE on DuckDB.
void register_dialect_engines() {
    core::EngineClass mysql = test::sqlite_test_engine_class().derive("EngineSqliteAsMysqlTest");
    mysql.name = "sqlite_as_mysql_test";
    mysql.dialect = "mysql";
    core::engine_registry().register_engine(std::move(mysql));
    core::EngineClass postgres =
        core::engine_registry().engines().at("duckfile_test")->derive("EngineDuckAsPostgresTest");
    postgres.name = "duckfile_as_postgres_test";
    postgres.dialect = "postgres";
    core::engine_registry().register_engine(std::move(postgres));
}

const std::vector<std::string> k_rows = {
    "CREATE TABLE sales (region TEXT, city TEXT, active INTEGER)",
    "INSERT INTO sales VALUES ('North', 'Omsk', 1), ('North', 'Tomsk', 1), ('South', 'Sochi', 1),"
    " (NULL, 'Perm', 1), (NULL, 'Kazan', 1), ('West', 'Kaliningrad', 0), ('East', NULL, 1)",
};

// The select list spread over lines, a computed field under a quoted alias, the WHERE on a line
// of its own: the inactive row 'West' is not among the members.
constexpr const char* k_saved_query =
    "SELECT region,\n"
    "       upper(city) AS \"Town Name\"\n"
    "FROM sales\n"
    "WHERE active = 1";

class VazMembers : public test::CatalogueTest {
  protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        register_dialect_engines();
        sqlite_ = sqlite_file("source.db", k_rows);
        duckdb_ = duckdb_file("source.duckdb", k_rows);
    }

    //! A new model keyed `engine` whose one table `table` runs `text` on a new connection of
    //! `engine`; its key. Saved query names are unique: each model names its table anew.
    std::string sales_on(const std::string& engine, const std::string& text = k_saved_query,
                         const std::string& table = "Sales") {
        const bool duck = engine.starts_with("duckfile");
        connection_ = add_connection(engine, duck ? duckdb_ : sqlite_);
        model_ = core::data_model::add_model("Model " + engine, engine, true);
        source(table, text);
        return engine;
    }
    //! Adds the table `table` running `text` on the last connection to the last model.
    void source(const std::string& table, const std::string& text) const {
        const std::int64_t query = add_query(table, text, connection_);
        core::data_model::put_source(model_, query, true);
        for (const char* column : {"region", "Town Name"}) {
            state_db()->add_record(
                "fields", {{"query_id", query}, {"column_name", column}, {"data_type", "VARCHAR"}});
        }
    }

    //! Values as texts ("NULL" for none), for comparing regardless of the source's order.
    static std::vector<std::string> texts(const std::optional<std::vector<data::Value>>& values) {
        std::vector<std::string> out;
        EXPECT_TRUE(values.has_value());
        if (!values) return out;
        for (const data::Value& value : *values) {
            const auto* text = value.get_if<std::string>();
            out.push_back(value.is_null() ? "NULL" : text ? *text : "(not a text)");
        }
        return out;
    }

    std::filesystem::path sqlite_;
    std::filesystem::path duckdb_;
    std::int64_t model_ = 0;
    std::int64_t connection_ = 0;
};

TEST_F(VazMembers, ValuesAndCountsOfTheRowsTheSavedQueryReturnsInEachDialect) {
    for (const char* engine :
         {"sqlite_test", "sqlite_as_mysql_test", "duckfile_test", "duckfile_as_postgres_test"}) {
        SCOPED_TRACE(engine);
        const std::string table = std::string("Sales of ") + engine;
        VAZBackend backend(sales_on(engine, k_saved_query, table));

        // The missing value is one member more, as the axis shows it; the inactive row is not
        // there.
        EXPECT_EQ(backend.get_count(field(table, "region")), 4);
        EXPECT_EQ(backend.get_count(field(table, "Town Name")), 6);

        EXPECT_THAT(texts(backend.get_values(field(table, "region"),
                                             element(table, "region", {"North", "East"}))),
                    UnorderedElementsAre("North", "East"));
        // At most the two listed: the inactive one is none of the query's rows.
        EXPECT_THAT(texts(backend.get_values(field(table, "region"),
                                             element(table, "region", {"North", "West"}))),
                    ElementsAre("North"));
        // The computed field by its alias, the text matched in any letter case.
        EXPECT_THAT(texts(backend.get_values(field(table, "Town Name"),
                                             substring(table, "Town Name", "Sk"))),
                    UnorderedElementsAre("OMSK", "TOMSK"));

        // A filter that sets no condition lists every distinct value, the missing one as the
        // member None of a text column.
        MDFilter unconditional = element(table, "region", {});
        unconditional.mode = static_cast<MDFilter::FilterMode>(9);
        EXPECT_THAT(texts(backend.get_values(field(table, "region"), unconditional)),
                    UnorderedElementsAre("North", "South", "East", "None"));
        // The member None selects the missing values.
        EXPECT_THAT(texts(backend.get_values(field(table, "region"),
                                             element(table, "region", {"None", "South"}))),
                    UnorderedElementsAre("South", "None"));
    }
}

TEST_F(VazMembers, AnEmptyResultCountsZeroAndListsNothing) {
    VAZBackend backend(sales_on(
        "duckfile_test", "SELECT region,\n upper(city) AS \"Town Name\" FROM sales\nWHERE 1 = 0"));
    EXPECT_EQ(backend.get_count(field("Sales", "region")), 0);
    EXPECT_THAT(texts(backend.get_values(field("Sales", "region"),
                                         element("Sales", "region", {"North", "East"}))),
                ::testing::IsEmpty());
}

TEST_F(VazMembers, AFailingStatementFailsTheRequestAndTheNextOneIsAnsweredRight) {
    for (const char* engine : {"sqlite_test", "duckfile_test"}) {
        SCOPED_TRACE(engine);
        const std::string sales = std::string("Sales of ") + engine;
        const std::string broken = std::string("Broken of ") + engine;
        const std::string key = sales_on(engine, k_saved_query, sales);
        source(broken, "SELECT region\nFROM no_such_table");
        VAZBackend backend(key);
        const std::vector<std::function<void()>> failing = {
            [&] { (void)backend.get_count(field(broken, "region")); },
            [&] {
                (void)backend.get_values(field(broken, "region"),
                                         element(broken, "region", {"North"}));
            },
        };
        for (const auto& call : failing) {
            try {
                call();
                ADD_FAILURE() << "a failed statement gave an answer";
            } catch (const XMLAError& error) {
                EXPECT_EQ(error.code(), "13");
                EXPECT_THAT(error.message(), HasSubstr("The members of the table '" + broken +
                                                       "' could not be read: "));
                EXPECT_THAT(error.message(), HasSubstr("no_such_table"));
            }
            EXPECT_EQ(backend.get_count(field(sales, "region")), 4);
        }
    }
}

TEST_F(VazMembers, ATableOutsideTheModelOrWithoutItsConnectionFails) {
    const std::string key = sales_on("sqlite_test");
    const std::int64_t orphan = add_query("Orphan", "SELECT 1 AS o", 987654);
    core::data_model::put_source(model_, orphan, true);
    state_db()->add_record("fields",
                           {{"query_id", orphan}, {"column_name", "o"}, {"data_type", "BIGINT"}});
    VAZBackend backend(key);
    EXPECT_THROW((void)backend.get_count(field("Nowhere", "region")), util::KeyError);
    try {
        (void)backend.get_count(field("Orphan", "o"));
        ADD_FAILURE() << "counted the members of a table without a connection";
    } catch (const XMLAError& error) {
        EXPECT_EQ(error.code(), "13");
        EXPECT_EQ(error.message(), "The table 'Orphan' has no connection");
    }
}

// ---- the child counts of the Execute road ----

std::string written(ContentPtr content) {
    xml::Writer out;
    while (content->write_next(out)) {
    }
    out.finish();
    return out.take();
}

TEST_F(VazMembers, ChildCountsListTheMatchingValuesAndCountTheAllMember) {
    VAZBackend backend(sales_on("sqlite_test"));
    ExecuteHandler handler(backend, member_property_type);
    const std::string statement =
        "WITH MEMBER [Measures].cChildren AS "
        "'AddCalculatedMembers([Sales].[region].CurrentMember.Children).Count' SET "
        "FilteredMembers AS 'FILTER({[Sales].[region].[All]}, (INSTR(1, "
        "[Sales].[region].CURRENTMEMBER.MEMBER_CAPTION, \"OR\") > 0))' SELECT "
        "{[Measures].cChildren} ON COLUMNS, AddCalculatedMembers(FilteredMembers) DIMENSION "
        "PROPERTIES PARENT_UNIQUE_NAME ON ROWS FROM [Model]";
    const xml::Document doc = xml::parse_document(written(handler.exec_mdx(statement)));
    std::vector<std::string> captions;
    for (const xml::Element& axis : doc.root()->child("Axes")->children("Axis")) {
        if (axis.attribute("name") != "Axis0") continue;
        for (const xml::Element& tuple : axis.child("Tuples")->children())
            captions.push_back(tuple.child("Member")->child("Caption")->text().value_or(""));
    }
    // "North" holds the text in another letter case; "South" and the NULLs do not.
    EXPECT_THAT(captions, ElementsAre("All", "North"));

    // The count of the source reaches the All member of a cell-ordinal statement.
    const xml::Document ordinal = xml::parse_document(written(handler.exec_mdx(
        "SELECT {[Sales].[region].[All]} ON COLUMNS FROM [Model] CELL PROPERTIES CELL_ORDINAL")));
    const auto member =
        ordinal.root()->child("Axes")->child("Axis")->child("Tuples")->child("Tuple")->child(
            "Member");
    ASSERT_TRUE(member);
    EXPECT_EQ(member->child("UName")->text(), "[Sales].[region].[All]");
    // North, South, East and the missing region.
    EXPECT_EQ(member->child("DisplayInfo")->text(), "4");
}

}  // namespace
}  // namespace vexa::olap

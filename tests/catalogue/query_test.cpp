/*
 * Exercises saved queries against a per-test state database and SQLite files: storing and looking
 * them up, learning their columns, passing the run gate, rewriting their text and signing them.
 * The fixture registers two connections over one data file, a local one and a server-like one,
 * because the gate asks a signature of the second and not of the first. Roles are installed for
 * the process with use_roles, so what a check answers depends on the latest call before it. The
 * signature fixture builds on the first one and adds a chain of keys in which the organisation
 * vouches for the user.
 */
#include "catalogue/query.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue/query_store.hpp"
#include "catalogue/user_var.hpp"
#include "core/connection.hpp"
#include "core/crypto.hpp"
#include "models/common.hpp"
#include "support/catalogue_env.hpp"
#include "vexa_config.hpp"

namespace vexa::catalogue::query {

using core::Reporter;
using models::CommonFilter;
using models::CommonFilterType;

namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// The value is a variant, so callers pass std::string or std::int64_t explicitly. The stored
// alternative decides how it is written in SQL: text comes out quoted, as 'North', and numbers
// bare, as 2020.
CommonFilter filter(CommonFilterType type, std::string column,
                    std::variant<std::string, std::int64_t, double> value) {
    CommonFilter made;
    made.filter_type = type;
    made.column = std::move(column);
    made.value = std::move(value);
    return made;
}

class SavedQueries : public test::CatalogueTest {
  protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        // The four sales rows are chosen so that each filter below leaves a distinct answer: North
        // has two years, and O'Hara carries a quote that has to survive being written into SQL.
        std::vector<std::string> statements = {
            "CREATE TABLE sales (region TEXT, year INTEGER, amount REAL)",
            "INSERT INTO sales VALUES ('North', 2020, 1), ('North', 2021, 2), ('South', 2021, 3), "
            "('O''Hara', 2022, 4)",
            "CREATE TABLE many (n INTEGER)"};
        // The table holds 0 to 149, enough rows for a limit of 5 and an unlimited run to be told
        // apart by counting.
        for (int i = 0; i < 150; ++i) {
            statements.push_back("INSERT INTO many VALUES (" + std::to_string(i) + ")");
        }
        // The local connection comes first because sqlite_file creates sales.db; the server
        // connection then points at the same file by its path.
        local_ = add_connection("sqlite_test", sqlite_file("sales.db", statements));
        server_ = add_connection("sqlite_sql_test", work() / "sales.db");
    }
    // A table name cannot be a bound parameter in SQL, so it is joined into the text. Callers pass
    // literal names.
    static std::int64_t count(const std::string& table) {
        return state_db()->get_single_value("SELECT count(*) FROM " + table).get<std::int64_t>();
    }
    std::int64_t local_ = 0;
    std::int64_t server_ = 0;
};

// ---- catalogue ----

TEST_F(SavedQueries, LookUpsByNameOrKeyTheNameWinning) {
    const std::int64_t first = add_query("first", "SELECT 1", local_);
    const std::int64_t second = add_query("second", "SELECT 2", local_);
    // add_query hands back the id alone, so the key is read from the stored row.
    const std::string second_key = query_store::get_query({.name = "second"})->query_key;
    // Name and key point at different rows here, so the answer shows which one is followed: the id
    // of "first" means the key was ignored.
    EXPECT_EQ(query_store::get_query_id({.name = "first", .key = second_key}), first);
    EXPECT_EQ(query_store::get_query_id({.key = second_key}), second);
    EXPECT_EQ(query_store::get_query_id({}), std::nullopt);
    EXPECT_EQ(query_store::get_query_id({.name = "nope"}), std::nullopt);
    EXPECT_EQ(query_store::get_query({.key = "no such key"}), std::nullopt);
    const auto query = query_store::get_query({.key = second_key});
    ASSERT_TRUE(query);
    EXPECT_EQ(query->query_id, second);
    EXPECT_EQ(query->connection_id, local_);
    EXPECT_EQ(query->query, "SELECT 2");
    EXPECT_EQ(query->description, std::nullopt);
    // A row without a connection cannot be read as a query.
    state_db()->exec("UPDATE queries SET connection_id = NULL WHERE query_id = :id",
                     {{"id", second}});
    EXPECT_THROW((void)query_store::get_query({.key = second_key}), util::ValidationError);
}

TEST_F(SavedQueries, FieldsComeFromTheCacheOrFromOneLimitedRun) {
    // Neither the table nowhere nor connection 12345 exists, so running this query could not give
    // columns. An answer can come only from the rows added to fields below.
    const std::int64_t cached = add_query("cached", "SELECT * FROM nowhere", 12345);
    state_db()->add_record("fields",
                           {{"query_id", cached}, {"column_name", "b"}, {"data_type", "int"}});
    state_db()->add_record("fields",
                           {{"query_id", cached}, {"column_name", "a"}, {"data_type", "str"}});
    // The order is that in which the rows were added, b before a, not the alphabet's.
    EXPECT_THAT(get_fields(cached), ElementsAre(Pair("b", "int"), Pair("a", "str")));

    const std::int64_t fresh = add_query("fresh", "SELECT n, 'x' AS label FROM many", local_);
    (void)new_log_lines();
    const auto fields = get_fields(fresh);
    ASSERT_EQ(fields.size(), 2U);
    EXPECT_EQ(fields[0].first, "n");
    EXPECT_EQ(fields[1].first, "label");
    // The column list of an unrecorded query is learnt by running it with meta_query_size as its
    // limit, so a large table is not read whole. The log shows the text that was really sent.
    EXPECT_THAT(log(), HasSubstr("FROM many LIMIT " + std::to_string(settings()->meta_query_size)));

    // A missing connection and a missing id both give an empty list instead of an exception.
    EXPECT_TRUE(get_fields(add_query("orphan", "SELECT 1", 999)).empty());
    EXPECT_TRUE(get_fields(std::nullopt).empty());

    state_db()->connection([](sqlite::SqliteConnection& c) { query_store::wipe(c); });
    EXPECT_EQ(count("queries"), 0);
    EXPECT_EQ(count("fields"), 0);
    // Ids are handed out again after a wipe, and the re-created query runs again.
    EXPECT_EQ(add_query("fresh", "SELECT n FROM many", local_), 1);
    // Id 1 is in use again, so a fields row surviving the wipe would answer here in place of a new
    // run. The data type is left open; the name alone is checked.
    EXPECT_THAT(get_fields(1), ElementsAre(Pair("n", testing::_)));
}

TEST_F(SavedQueries, CreatingTheTablesAgainChangesNothing) {
    add_query("kept", "SELECT 1", local_);
    // The tables already exist from the fixture's set-up. A second creation has to leave their
    // rows in place, or a restart would lose saved queries.
    state_db()->connection([](sqlite::SqliteConnection& c) { query_store::create_tables(c); });
    EXPECT_EQ(count("queries"), 1);
}

// ---- running ----

TEST_F(SavedQueries, TheRunGateRefusesWithItsMessages) {
    const std::int64_t orphan = add_query("orphan", "SELECT 1", 999);
    const std::int64_t unsigned_server = add_query("server", "SELECT 1 AS x", server_);
    const std::int64_t unsigned_local = add_query("local", "SELECT 1 AS x", local_);
    // Roles change after the queries are added, so the loop below runs as a plain user under the
    // "user/dev" model, where signatures count.
    use_roles({.role_model = "user/dev", .role = "user"});
    struct Case {
        std::int64_t query_id;
        std::optional<std::string> error;
    };
    // The two unsigned queries have the same text and differ only in their connection, which shows
    // that the connection decides whether a signature is needed. The first two cases stop earlier,
    // at the missing query and the missing connection.
    const std::vector<Case> cases = {
        {4242, "Query not found"},
        {orphan, "Connection not found"},
        {unsigned_server, "Invalid query signature, execution aborted"},
        {unsigned_local, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query_id);
        // The three ways to run a query must give the same verdict: preparing, the lazy stream and
        // the reporter.
        EXPECT_EQ(prepare_exec(c.query_id).error, c.error);
        ExecResult lazy = exec(c.query_id);
        EXPECT_EQ(lazy.error, c.error);
        // A stream exists exactly when there is no error, so callers may test either one.
        EXPECT_EQ(lazy.stream == nullptr, c.error.has_value());
        Reporter report = execute_query(c.query_id, std::nullopt);
        // ExecResult holds an optional error while Reporter holds a plain string, hence the
        // conversion before comparing.
        EXPECT_EQ(report.error, c.error.value_or(""));
        EXPECT_EQ(report.streamer == nullptr, c.error.has_value());
        if (c.error) {
            EXPECT_EQ(report.report().error, *c.error);
            EXPECT_THAT(log(), HasSubstr(*c.error));
        }
    }
    // The developer role needs no signature.
    use_roles({.role_model = "user/dev", .role = "dev"});
    // This is the query the loop saw refused; nothing but the role has changed.
    Reporter report = execute_query(unsigned_server, std::nullopt);
    EXPECT_THAT(rows_of(report), ElementsAre(Json::array({1})));
}

TEST_F(SavedQueries, VariablesAreSubstitutedAndLimitsApplied) {
    // The query writes @who without quotes, so substitution has to supply them and double the one
    // inside: region = 'O''Hara' matches the 2022 row.
    add_var("who", true, "O'Hara");
    const std::int64_t filtered =
        add_query("by_region", "SELECT year FROM sales WHERE region = @who", local_);
    Reporter report = execute_query(filtered, std::nullopt);
    EXPECT_THAT(rows_of(report), ElementsAre(Json::array({2022})));

    const std::int64_t all = add_query("all", "SELECT n FROM many", local_);
    // No limit and a limit of 0 mean the same: all 150 rows come back.
    for (const std::optional<std::int64_t> limit :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(0)}) {
        Reporter unlimited = execute_query(all, limit);
        EXPECT_EQ(rows_of(unlimited).size(), 150U);
    }
    Reporter limited = execute_query(all, 5);
    EXPECT_EQ(rows_of(limited).size(), 5U);

    add_var("nothing", false, "");
    // The saved text is "@nothing", so the refusal judges the text left after substitution, not
    // the stored one.
    Reporter empty = execute_query(add_query("empty", "@nothing", local_), std::nullopt);
    EXPECT_EQ(empty.error, "Empty query");
}

TEST_F(SavedQueries, TheCommonFilterIsWrittenInTheDialect) {
    // keep_one becomes = and remove_one becomes <>. Several filters are joined with AND in the
    // order given.
    const std::vector<CommonFilter> filters = {
        filter(CommonFilterType::keep_one, "region", std::string("North")),
        filter(CommonFilterType::remove_one, "year", std::int64_t{2020}),
    };
    struct Case {
        sql::Dialect dialect;
        std::string expected;
    };
    const std::string head = "SELECT * FROM (SELECT * FROM t) as sub WHERE ";
    // The query is wrapped as a subquery in every dialect; what differs is the quoting of column
    // names: double quotes, backticks for MySQL and square brackets for T-SQL.
    const std::vector<Case> cases = {
        {sql::Dialect::generic, "\"region\"='North' AND \"year\"<>2020"},
        {sql::Dialect::postgres, "\"region\"='North' AND \"year\"<>2020"},
        {sql::Dialect::mysql, "`region`='North' AND `year`<>2020"},
        {sql::Dialect::tsql, "[region]='North' AND [year]<>2020"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(apply_common_filter("SELECT * FROM t", filters, c.dialect), head + c.expected)
            << sql::dialect_name(c.dialect);
    }
    const std::vector<CommonFilter> tricky = {
        filter(CommonFilterType::keep_one, "we\"ird", std::string("it's \\")),
        filter(CommonFilterType::keep_one, "r", 2.5),
    };
    EXPECT_EQ(apply_common_filter("q", tricky, sql::Dialect::postgres),
              "SELECT * FROM (q) as sub WHERE \"we\"\"ird\"='it''s \\' AND \"r\"=2.5");
    EXPECT_EQ(apply_common_filter("q", tricky, sql::Dialect::mysql),
              "SELECT * FROM (q) as sub WHERE `we\"ird`='it''s \\\\' AND `r`=2.5");
    // Without filters the text is returned as it was, with no subquery around it.
    EXPECT_EQ(apply_common_filter("q", {}, sql::Dialect::postgres), "q");

    // Run on a source: the filter counts before the limit.
    const std::int64_t sales = add_query("sales", "SELECT region, year FROM sales", local_);
    // Of the four rows, region North leaves 2020 and 2021, and removing 2020 leaves the single row
    // expected.
    Reporter report = execute_query(sales, 10, filters);
    EXPECT_THAT(rows_of(report), ElementsAre(Json::array({"North", 2021})));
    const std::vector<CommonFilter> quote = {
        filter(CommonFilterType::keep_one, "region", std::string("O'Hara"))};
    Reporter quoted = execute_query(sales, 10, quote);
    EXPECT_THAT(rows_of(quoted), ElementsAre(Json::array({"O'Hara", 2022})));
}

// ---- signatures ----

class Signatures : public SavedQueries {
  protected:
    // The chain of trust is built here: the organisation's private key signs the user's public
    // key, and the user's private key will sign records. New pairs are made for every test.
    void SetUp() override {
        SavedQueries::SetUp();
        org_ = core::generate_pair();
        user_ = core::generate_pair();
        signed_roles_ = {.role_model = "user/dev",
                         .org_pub_key = org_.public_key,
                         .user_pub_key = user_.public_key,
                         .user_pvt_key = user_.private_key,
                         .user_pub_sign = core::ec_sign(user_.public_key, org_.private_key),
                         .role = "user",
                         .author = "anna on host"};
    }
    // The signing roles stay installed after the call, so a check made right after it runs under
    // the same organisation key.
    Json signed_record(const std::string& text) {
        use_roles(signed_roles_);
        Json record = {{"query", text}};
        sign_record(record);
        return record;
    }
    core::KeyPair org_, user_;
    catalogue::roles::RoleSettings signed_roles_;
};

TEST_F(Signatures, SigningStampsAndSignsWithTheUsersKeys) {
    const Json record = signed_record("SELECT 1");
    EXPECT_THAT(record.at("author").get<std::string>(), StartsWith("anna on host at "));
    EXPECT_EQ(record.at("author_pub"), user_.public_key);
    EXPECT_EQ(record.at("author_sign"), signed_roles_.user_pub_sign);
    EXPECT_TRUE(check_signature(record));

    // Without all three keys only the stamp changes.
    use_roles({.role_model = "user/dev", .author = "bob"});
    Json bare = {{"query", "SELECT 2"}};
    sign_record(bare);
    // The author text contains the time and cannot be known beforehand, so the record's own value
    // is used. The comparison still proves that no key or signature member was added.
    EXPECT_EQ(bare, (Json{{"query", "SELECT 2"}, {"author", bare.at("author")}}));
    EXPECT_THAT(bare.at("author").get<std::string>(), StartsWith("bob at 20"));
}

TEST_F(Signatures, TheCheckCases) {
    const Json good = signed_record("SELECT 1");
    const core::KeyPair stranger = core::generate_pair();
    // Both helpers work on a copy of the good record, so a case differs from a valid one by a
    // single field and cases cannot affect each other.
    auto with = [&](const char* field, Json value) {
        Json record = good;
        record[field] = std::move(value);
        return record;
    };
    auto without = [&](const char* field) {
        Json record = good;
        record.erase(field);
        return record;
    };
    struct Case {
        std::string name;
        Json record;
        bool valid;
    };
    // The signature covers the author as well as the query text, since changing either one breaks
    // it. In the last case author_sign was made for the user's key and does not fit the
    // stranger's.
    const std::vector<Case> cases = {
        {"signed", good, true},
        {"no author", without("author"), false},
        {"no author_pub", without("author_pub"), false},
        {"null author_sign", with("author_sign", nullptr), false},
        {"no query_sign", without("query_sign"), false},
        {"tampered query", with("query", "SELECT 2"), false},
        {"tampered author", with("author", good.at("author").get<std::string>() + "x"), false},
        {"unvouched key", with("author_pub", stranger.public_key), false},
    };
    for (const Case& c : cases) EXPECT_EQ(check_signature(c.record), c.valid) << c.name;

    // Without a role model no signature is asked for, and even an empty record passes.
    use_roles({});
    EXPECT_TRUE(check_signature(Json::object())) << "no role model";
    // A copy is changed, so signed_roles_ stays whole. The record is the one accepted above;
    // without the organisation's public key there is nothing to check author_sign against.
    catalogue::roles::RoleSettings no_org = signed_roles_;
    no_org.org_pub_key.reset();
    use_roles(no_org);
    EXPECT_FALSE(check_signature(good)) << "no organisation key";
}

TEST_F(Signatures, ASignedQueryPassesTheGate) {
    const Json record = signed_record("SELECT 5 AS x");
    // add_query takes the text as its own argument, so what remains in extra are the author and
    // signature columns.
    Json extra = record;
    extra.erase("query");
    const std::int64_t id = add_query("signed", "SELECT 5 AS x", server_, extra);
    Reporter report = execute_query(id, std::nullopt);
    EXPECT_THAT(rows_of(report), ElementsAre(Json::array({5})));
    // The text changes under an unchanged signature. The refusal that follows shows that the gate
    // checks the stored row on every run, not once when it is saved.
    state_db()->exec("UPDATE queries SET query = 'SELECT 6 AS x' WHERE query_id = :id",
                     {{"id", id}});
    EXPECT_EQ(execute_query(id, std::nullopt).error, "Invalid query signature, execution aborted");
}

}  // namespace
}  // namespace vexa::catalogue::query

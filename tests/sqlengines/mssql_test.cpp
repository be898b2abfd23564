// The SQL Server engine over FreeTDS against a fake server on loopback that speaks TDS 7.4
// (fake_tds_server.hpp): its option form and catalogue texts, the login and its refusal, values of
// each column type, a long result streamed in batches, errors inside a result, informational
// messages kept per connection, time-outs of silent peers, malformed answers, and the debug mode's
// file and environment.
#include "sqlengines/mssql.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "compat.hpp"
#include "data/rows.hpp"
#include "sqlengines/engine_checks.hpp"
#include "sqlengines/fake_tds_server.hpp"
#include "support/connection_env.hpp"
#include "support/loopback_port.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
namespace tds = test::tds;

// The row loop and the final count of the "big" answer both read this constant, so the rows sent
// and the count announced cannot drift apart.
constexpr int k_big_rows = 250'000;

// Days from 0001-01-01 to 2024-02-29, and from 1900-01-01.
constexpr std::int32_t k_leap_day_0001 = 738'944;
// The two day counts differ by 693,595, the days between the two epochs. This one must also stay
// below 65,536, because the smalldatetime value casts it to an unsigned 16-bit number.
constexpr std::int32_t k_leap_day_1900 = 45'349;

// Picks the answer by the first keyword found in the SQL text, so the order of the branches
// decides when a text holds two keywords. A statement that matches no branch leaves the answer as
// it came in. The tests put the keyword in their SQL, while "sys.databases" and "verified" match
// statements the engine writes itself.
void script(const std::string& sql, tds::Answer& answer) {
    using namespace tds;
    if (sql.find("types") != std::string::npos) {
        // The 21 columns here set how the bytes of each row are read, so both rows below must give
        // their values in this same order and at these widths. A column added here needs a value
        // in each row and an entry in each list of the test that reads them.
        answer.colmetadata({intn("i8", 1),
                            intn("i16", 2),
                            intn("i32", 4),
                            intn("i64", 8),
                            bitn("bit"),
                            decimaln("dec", 38, 4),
                            moneyn("money", 8),
                            moneyn("smallmoney", 4),
                            fltn("float", 8),
                            fltn("real", 4),
                            varchar("vc"),
                            nvarchar("nvc"),
                            ntext("nt"),
                            daten("day"),
                            timen("t"),
                            datetime2n("dt2"),
                            datetimeoffsetn("dto"),
                            datetimn("dt", 8),
                            datetimn("sdt", 4),
                            guid("id"),
                            varbinary("bin")});
        // Scaled values are given as whole numbers: -1234567891 at scale 4 is -123456.7891, and
        // the money values count ten-thousandths, so 25000 is 2.5. Times count units of 100 ns, so
        // 372,345,678,900 is 37,234.56789 seconds, or 10:20:34.56789. The datetime counts 300ths
        // of a second, so 300 * 3600 + 150 is 01:00:00.5, and the smalldatetime counts minutes, so
        // 61 is 01:01.
        answer.row({int_value(255, 1), int_value(-300, 2), int_value(-70000, 4),
                    int_value(9'000'000'000, 8), bit_value(true), decimal_value(-1234567891),
                    money_value(-1234567), std::string("\x04", 1) + le<std::int32_t>(25000),
                    float_value(1.5), real_value(0.25f), varchar_value("caf\xE9"),
                    nvarchar_value("Привет, 'мир'"), ntext_value("длинный текст"),
                    date_value(k_leap_day_0001), time_value(372'345'678'900ull),
                    datetime2_value(372'345'678'900ull, k_leap_day_0001),
                    // 07:00 UTC shown at +03:00
                    datetimeoffset_value(252'000'000'000ull, k_leap_day_0001, 180),
                    datetime_value(k_leap_day_1900, 300 * 3600 + 150),
                    smalldatetime_value(static_cast<std::uint16_t>(k_leap_day_1900), 61),
                    guid_value(0x12151fd2, 0x7586, 0x11e9, "\x8f\x9e\x2a\x86\xe4\x08\x5a\x59"),
                    varchar_value(std::string("\x00\xff", 2))});
        // The varchar, nvarchar and varbinary columns, at places 10, 11 and 20 counted from zero,
        // take null2 because TDS gives them a two-byte length. The other columns, ntext included,
        // take null1. A wrong width here would shift everything that follows in the row.
        std::vector<std::string> nulls = {null1(), null1(), null1(), null1(), null1(), null1(),
                                          null1(), null1(), null1(), null1(), null2(), null2(),
                                          null1(), null1(), null1(), null1(), null1(), null1(),
                                          null1(), null1(), null2()};
        answer.row(nulls);
        answer.done(Answer::k_count, 2);
    } else if (sql.find("big") != std::string::npos) {
        answer.colmetadata({intn("n", 4), nvarchar("label"), decimaln("amount", 12, 2)});
        // The amount is unscaled at scale 2, so row 3 carries 325 and reads as 3.25. The last row
        // carries 24,999,925, well inside the 12 digits of the column.
        for (int i = 0; i < k_big_rows; ++i)
            answer.row({int_value(i, 4), nvarchar_value("row " + std::to_string(i)),
                        decimal_value(i * 100 + 25)});
        answer.done(Answer::k_count, k_big_rows);
    } else if (sql.find("divide") != std::string::npos) {
        // Two good rows go out before the error, so the statement starts well and the failure
        // shows up only while rows are being fetched.
        answer.colmetadata({intn("n", 4)});
        answer.row({int_value(1, 4)});
        answer.row({int_value(2, 4)});
        answer.message(8134, 16, "Divide by zero error encountered.");
        answer.done(Answer::k_error | Answer::k_count, 2);
    } else if (sql.find("nope") != std::string::npos) {
        // No column description precedes this error, so there is no result to read and the
        // statement itself fails.
        answer.message(208, 16, "Invalid object name 'nope'.");
        answer.done(Answer::k_error);
    } else if (sql.find("printing") != std::string::npos) {
        // The severity of 0 and the last argument make this an informational message: it is stored
        // with the connection, and the row after it is still read normally.
        answer.message(0, 0, "hello from PRINT", true);
        answer.colmetadata({intn("n", 4)});
        answer.row({int_value(7, 4)});
        answer.done(Answer::k_count, 1);
    } else if (sql.find("sys.databases") != std::string::npos) {
        answer.colmetadata({nvarchar("name")});
        answer.row({nvarchar_value("master")});
        answer.row({nvarchar_value("tempdb")});
        answer.done(Answer::k_count, 2);
    } else if (sql.find("verified") != std::string::npos) {
        answer.colmetadata({varchar("")});
        answer.row({varchar_value("Connection verified successfully!")});
        answer.done(Answer::k_count, 1);
    } else if (sql.find("slow") != std::string::npos) {
        // The delay is longer than the one-second query time-out of the test that asks for this
        // answer, so the client has to give up before any column arrives.
        answer.delay_ms = 3000;
        answer.colmetadata({intn("n", 4)});
        answer.done(Answer::k_count, 0);
    } else if (sql.find("truncated") != std::string::npos) {
        // The columns are announced properly, so the reader trusts the layout and fails only
        // inside the row, which is appended as raw bytes to carry a false length.
        answer.colmetadata({intn("n", 4), nvarchar("s")});
        // The text claims 200 bytes and the answer ends after 4 of them.
        answer.bytes += std::string("\xD1\x04\x01\x00\x00\x00\xC8\x00", 8) + "abcd";
        // Closing the connection makes the reader meet the end of the stream at once. With the
        // connection left open it would wait for the missing 196 bytes.
        answer.close_after = true;
    } else if (sql.find("unknown_token") != std::string::npos) {
        answer.colmetadata({intn("n", 4)});
        // A well-formed end follows the odd token, so a reader that merely skipped what it does
        // not know could finish without an error, and the test would notice.
        answer.bytes += std::string("\x99\x01\x02\x03", 4);
        answer.done(Answer::k_count, 0);
        answer.close_after = true;
    }
}

// Each test gets a fake server of its own as a fixture member. It starts before the test body and
// outlives the engines made there, and its record of users and statements holds nothing from other
// tests.
class MsSqlEngine : public test::ConnectionTest {
  protected:
    // Builds a new engine on each call, so two calls in one test share no connection. The defaults
    // form a login that the fake server accepts, and a test changes just the part it is about.
    std::shared_ptr<EngineConnectionMsSql> engine(Json extra = Json::object(),
                                                  std::string password = "secret",
                                                  std::string kind = "basic") {
        Json options = {{"host", "127.0.0.1"}, {"port", server_.port()}, {"database", "sales"}};
        // Assigning by key replaces a default or adds a new option, so {"timeout", 1} leaves host,
        // port and database in place. A test that passes {} hands over a null value, which has no
        // items and changes nothing.
        for (auto& [key, value] : extra.items()) options[key] = value;
        return test::build_engine<EngineConnectionMsSql>(
            mssql_engine_class(), options,
            test::login_item("sa", std::move(password), std::move(kind)));
    }

    // The password given here is the one the server accepts. It has to equal the default password
    // of engine(), or each test that relies on the defaults would be refused at login.
    tds::FakeTdsServer server_{"secret", script};
};

// Compares the whole form by position, so moving an option counts as a change just as renaming one
// does.
TEST(MsSqlOptions, TheFormAndTheClass) {
    using T = models::OptionValueType;
    const std::string call = "/connection/update_custom_option";
    std::vector<test::ExpectedOption> expected =
        test::server_form_start(1433, {"database", "db_schema"});
    // Places 2 and 3 are the database and the schema. Both offer choices through the same call,
    // but the schema's choices also depend on the database, so its parameters include that as
    // well.
    expected[2].call = expected[3].call = call;
    expected[2].call_params = {"host", "port"};
    expected[3].call_params = {"host", "port", "database"};
    expected[3].default_value = models::OptionDefault{std::string("dbo")};
    expected.push_back({.name = "timeout",
                        .display_name = "query timeout in seconds, default 0 (no timeout)",
                        .value_type = T::int_,
                        .default_value = models::OptionDefault{std::int64_t{0}}});
    // Unlike the query time-out, where 0 means no limit, the login has a limit by default, so a
    // silent server cannot hold up a connection for good.
    expected.push_back({.name = "login_timeout",
                        .display_name = "timeout for connection and login in seconds",
                        .value_type = T::int_,
                        .default_value = models::OptionDefault{std::int64_t{10}}});
    expected.push_back({.name = "debug_mode",
                        .display_name = "Режим отладки",
                        .value_type = T::bool_,
                        .default_value = models::OptionDefault{false}});
    expected.push_back({.name = "debug_flags",
                        .display_name = "Флаги отладки",
                        .value_type = T::str_,
                        .default_value = models::OptionDefault{std::string("0x608e")}});
    std::vector<models::UserOption> form = mssql_engine_class().custom_option_description();
    test::expect_option_form(form, expected);
    // The form is a copy that the caller may change. Clearing its default must not reach the
    // engine's own options, which still say "dbo", and the schema option shared between engines
    // must have no default at all, or "dbo" would leak into other databases.
    form[3].default_value.reset();
    EXPECT_EQ(mssql_options()[3].default_value, models::OptionDefault{std::string("dbo")});
    EXPECT_FALSE(models::db_schema_option().default_value.has_value());
    test::expect_engine_class(mssql_engine_class(), {.class_name = "EngineConnectionMsSql",
                                                     .name = "mssql",
                                                     .display_name = "Microsoft SQL Server",
                                                     .icon_file = "mssql.svg",
                                                     .dialect = "tsql",
                                                     .kind = models::ConnectionKind::sql,
                                                     .valid_auth = {"basic"}});
}

// Compares only the text of the queries and runs none of them, so the host "h" need not exist.
// Blanks are collapsed first, which leaves the layout of the SQL free to change.
TEST_F(MsSqlEngine, CatalogueTexts) {
    auto conn = test::build_engine<EngineConnectionMsSql>(
        mssql_engine_class(), {{"host", "h"}, {"database", "sa'les"}, {"db_schema", "O'Brien"}});
    // The quote in each name is doubled inside its literal: sa'les becomes 'sa''les' and O'Brien
    // becomes 'O''Brien'. Undoubled, the name would end the literal early and the rest would be
    // read as SQL.
    EXPECT_EQ(test::collapse_blanks(conn->tables_query(false)),
              "SELECT DISTINCT table_name FROM INFORMATION_SCHEMA.TABLES WHERE "
              "TABLE_CATALOG='sa''les' AND TABLE_SCHEMA='O''Brien' AND TABLE_TYPE='BASE TABLE' "
              "ORDER BY 1");
    // The flag makes no difference to the list of tables.
    EXPECT_EQ(conn->tables_query(true), conn->tables_query(false));
    EXPECT_EQ(test::collapse_blanks(conn->views_query(false)),
              "SELECT DISTINCT table_name as view_name FROM INFORMATION_SCHEMA.TABLES WHERE "
              "TABLE_CATALOG='sa''les' AND TABLE_SCHEMA='O''Brien' AND TABLE_TYPE='VIEW' ORDER BY "
              "1");
    // The kind "view" selects a short query without the primary key column.
    EXPECT_EQ(test::collapse_blanks(conn->fields_query(false, "t'x", "view")),
              "SELECT column_name, data_type FROM INFORMATION_SCHEMA.COLUMNS WHERE table_schema "
              "='O''Brien' AND table_name ='t''x' ORDER BY ordinal_position ASC");
    // The left join keeps columns that belong to no primary key. For those rk.column_name is NULL,
    // the comparison is not true and the CASE gives 0, while a key column matches itself and gives
    // 1.
    const std::string table_text =
        "WITH column_usage_v AS ( SELECT C.column_name ,C.TABLE_NAME FROM "
        "INFORMATION_SCHEMA.KEY_COLUMN_USAGE AS C INNER JOIN INFORMATION_SCHEMA.TABLE_CONSTRAINTS "
        "AS pk ON C.TABLE_NAME = pk.TABLE_NAME AND C.CONSTRAINT_NAME = pk.CONSTRAINT_NAME AND "
        "C.TABLE_SCHEMA = pk.TABLE_SCHEMA WHERE 1=1 AND pk.CONSTRAINT_TYPE = 'PRIMARY KEY' ) "
        "SELECT cn.column_name AS column_name, cn.data_type AS data_type, CASE WHEN "
        "cn.column_name=rk.column_name THEN 1 ELSE 0 END AS is_primarykey FROM "
        "INFORMATION_SCHEMA.COLUMNS AS cn LEFT JOIN column_usage_v rk ON cn.column_name = "
        "rk.column_name AND cn.TABLE_NAME = rk.TABLE_NAME WHERE cn.TABLE_SCHEMA ='O''Brien' AND "
        "cn.table_name ='t''x'";
    // The kind is compared with its case: "View" is not "view" and so gets the text meant for
    // tables. The flag again changes nothing.
    EXPECT_EQ(test::collapse_blanks(conn->fields_query(false, "t'x", "View")), table_text);
    EXPECT_EQ(test::collapse_blanks(conn->fields_query(true, "t'x", "table")), table_text);
    // This list has no filter on the table type or the catalogue, so it takes in the views of the
    // schema too.
    EXPECT_EQ(test::collapse_blanks(conn->admin_level_query()),
              "SELECT DISTINCT table_name FROM information_schema.tables WHERE table_schema "
              "='O''Brien' ORDER BY 1");
    // The schema's default, and a database the form left out.
    auto bare = test::build_engine<EngineConnectionMsSql>(mssql_engine_class(), {{"host", "h"}});
    EXPECT_EQ(bare->port(), 1433);
    EXPECT_EQ(bare->db_schema(), "dbo");
    // With no database in the form the query calls DB_NAME() and so follows the session's current
    // database. It stands without quotes, since a quoted one would be compared as a plain name.
    EXPECT_THAT(bare->tables_query(false),
                HasSubstr("TABLE_CATALOG=DB_NAME() AND TABLE_SCHEMA='dbo'"));
    // A name outside ASCII stays one literal that the server reads as Unicode.
    auto cyrillic = test::build_engine<EngineConnectionMsSql>(
        mssql_engine_class(), {{"host", "h"}, {"database", "d"}, {"db_schema", "продажи"}});
    EXPECT_THAT(cyrillic->tables_query(false), HasSubstr("TABLE_SCHEMA=N'продажи'"));
}

// Follows one path from a good login through the check and the pick-list, then two refusals: one
// made by the server and one made by the engine before it connects.
TEST_F(MsSqlEngine, LoginCheckAndPickList) {
    auto conn = engine();
    EXPECT_EQ(conn->check(), (Json{{"status", "ok"}}));
    EXPECT_EQ(server_.last_user(), "sa");
    EXPECT_EQ(server_.last_database(), "sales");
    // An assertion that stops the test, because back() on an empty list is undefined.
    ASSERT_FALSE(server_.batches().empty());
    EXPECT_THAT(server_.batches().back(), HasSubstr("'Connection verified successfully!'"));

    // The engine's query for the databases gets the two scripted names, and each choice maps a
    // name to itself.
    const auto update = engine()->update_custom_option("database");
    ASSERT_TRUE(update && update->options);
    EXPECT_EQ(update->options->size(), 2u);
    EXPECT_EQ(update->options->at("master"), "master");
    EXPECT_EQ(update->options->at("tempdb"), "tempdb");
    // An option without a list of choices gives no update at all, which differs from an update
    // with an empty list.
    EXPECT_FALSE(engine()->update_custom_option("host").has_value());

    // A wrong password: the server's refusal, as the base reports a failed open.
    core::Reporter refused = engine({}, "wrong")->execute_query("SELECT 1");
    // Only the start is compared, so further text that the driver adds to the refusal does not
    // matter.
    EXPECT_THAT(refused.error,
                ::testing::StartsWith("Unexpected exception in code: Connect to database error: "
                                      "(18456, \"Login failed for user 'sa'."));
    // Another credential kind: refused before anything is sent.
    test::SilentListener silent;
    // The listener takes the place of the server to record whether anyone connects. A refusal that
    // came after connecting would carry the same message, and was_reached() tells the two apart.
    auto none = test::build_engine<EngineConnectionMsSql>(
        mssql_engine_class(), {{"host", "127.0.0.1"}, {"port", silent.port()}},
        test::login_item("sa", "x", "none"));
    try {
        none->open();
        ADD_FAILURE() << "opened";
    } catch (const util::KnownError& error) {
        EXPECT_EQ(error.message(), "Authentication type not supported");
    }
    EXPECT_FALSE(silent.was_reached());
    // Closing an engine whose open failed must not throw; an exception here would fail the test.
    none->close();
}

// Reads the scripted rows back and checks each column by name, value, type name and null. The
// three lists below run in the order of the columns in the script.
TEST_F(MsSqlEngine, ValuesOfEachColumnType) {
    auto stream = engine()->exec("SELECT types", std::nullopt);
    const auto batch = stream->next();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->num_rows(), 2u);
    const std::vector<std::string> names = {
        "i8",  "i16", "i32", "i64", "bit", "dec", "money", "smallmoney", "float", "real", "vc",
        "nvc", "nt",  "day", "t",   "dt2", "dto", "dt",    "sdt",        "id",    "bin"};
    // The datetimeoffset is normalised to UTC, so the +03:00 sent with it shows as 07:00:00+00:00.
    // The bytes column is null in this JSON form although the row has a value, so its content is
    // checked separately after the loop.
    const Json expected = Json::parse(R"([255, -300, -70000, 9000000000, true, -123456.7891,
        -123.4567, 2.5, 1.5, 0.25, "café", "Привет, 'мир'", "длинный текст", "2024-02-29",
        "10:20:34.567890", "2024-02-29T10:20:34.567890", "2024-02-29T07:00:00+00:00",
        "2024-02-29T01:00:00.500000", "2024-02-29T01:01:00",
        "12151fd2-7586-11e9-8f9e-2a86e4085a59", null])");
    const std::vector<std::string> types = {
        "int",     "int",      "int",      "int",      "bool",     "Decimal", "Decimal",
        "Decimal", "float",    "float",    "str",      "str",      "str",     "date",
        "time",    "datetime", "datetime", "datetime", "datetime", "object",  "bytes"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(batch->schema()[i].name, names[i]);
        EXPECT_EQ(test::json_of(batch->column(i).value(0)), expected[i]);
        EXPECT_EQ(data::type_name(data::Flavour::frames, batch->column(i).type()), types[i]);
        // The second row is null throughout, so the type names above also show that a null does
        // not change the type of its column.
        EXPECT_TRUE(batch->column(i).value(1).is_null());
    }
    // The JSON comparison goes through floating point, which could hide a lost digit. Comparing
    // the unscaled number and the scale shows that the decimal stayed exact.
    EXPECT_EQ(batch->column(5).value(0), data::Value(data::Decimal{-1234567891, 4}));
    EXPECT_EQ(batch->column(20).value(0), data::Value(data::Bytes{std::string("\x00\xff", 2)}));
}

TEST_F(MsSqlEngine, AQuarterMillionRowsStreamInBatches) {
    // No row limit is passed, so the whole result has to come through the stream.
    auto stream = engine()->exec("SELECT big", std::nullopt);
    test::expect_quarter_million_rows(*stream);
}

TEST_F(MsSqlEngine, ErrorsInsideTheResultAndMessagesPerConnection) {
    // The failing statement does not throw here: execute_query puts the error's number and text in
    // the report.
    core::Reporter missing = engine()->execute_query("SELECT * FROM nope");
    EXPECT_EQ(missing.error,
              "Unexpected exception in code: (208, \"Invalid object name 'nope'.\")");

    // Rows come first, then the error: the reader gets the rows and then the failure.
    auto stream = engine()->exec("SELECT 1/0 AS divide", std::nullopt);
    // Two rows do not fill a batch, so the error arrives while the first batch is still being
    // gathered and the very first next() throws. exec() stands outside the try block because it
    // has to succeed.
    try {
        (void)stream->next();
        ADD_FAILURE() << "the error was not raised";
    } catch (const MsSqlError& error) {
        EXPECT_EQ(error.number(), 8134);
        EXPECT_THAT(error.what(), HasSubstr("Divide by zero error encountered."));
    }

    // Two connections at once, one failing again and again: each sees only its own messages.
    MsSqlLogin login;
    login.host = "127.0.0.1";
    login.port = server_.port();
    login.user = "sa";
    login.password = "secret";
    auto quiet = connect_mssql(login);
    // The thread uses the login by reference and only reads it, as does this one. The join below
    // comes before the login goes out of scope.
    std::thread noisy([&] {
        auto other = connect_mssql(login);
        for (int i = 0; i < 20; ++i) {
            auto cursor = other->cursor();
            EXPECT_THROW(cursor->execute("SELECT * FROM nope", nullptr), MsSqlError);
        }
    });
    for (int i = 0; i < 20; ++i) {
        auto cursor = quiet->cursor();
        cursor->execute("SELECT printing", nullptr);
        data::BatchBuilder builder({"n"});
        EXPECT_EQ(cursor->fetch(builder, 10), 1u);
        // Zero marks the end of the rows. Reading up to it finishes the statement before the next
        // round opens a new cursor on the same connection.
        EXPECT_EQ(cursor->fetch(builder, 10), 0u);
    }
    noisy.join();
    const std::vector<std::string> messages = quiet->messages();
    // Exactly 20 means one message for each round, so messages pile up over the life of the
    // connection and are not cleared by the next statement.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "hello from PRINT"), 20);
}

TEST_F(MsSqlEngine, SilentPeersAndMalformedAnswers) {
    // A port that accepts and never answers the PRELOGIN: the login time-out ends it.
    test::SilentListener silent;
    auto slow_login = test::build_engine<EngineConnectionMsSql>(
        mssql_engine_class(),
        {{"host", "127.0.0.1"}, {"port", silent.port()}, {"login_timeout", 1}},
        test::login_item("sa", "secret"));
    auto start = std::chrono::steady_clock::now();
    core::Reporter timed_out = slow_login->execute_query("SELECT 1");
    EXPECT_THAT(timed_out.error, HasSubstr("Connect to database error"));
    EXPECT_THAT(timed_out.error, HasSubstr("timed out"));
    // Five seconds is less than the default login time-out of 10, so this holds only if the one
    // second from the options was applied.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A query that the server does not answer within the query time-out.
    start = std::chrono::steady_clock::now();
    core::Reporter slow_query = engine({{"timeout", 1}})->execute_query("SELECT slow");
    EXPECT_THAT(slow_query.error, HasSubstr("timed out"));
    // The fake server answers after three seconds. Ending sooner shows that the client gave up by
    // itself and did not wait for the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    // A row cut short, then the peer is gone; a token that TDS does not have.
    for (const char* query : {"SELECT truncated", "SELECT unknown_token"}) {
        SCOPED_TRACE(query);
        try {
            // Both the start of the query and the reading are inside the try block, since either
            // may be the first to meet the bad bytes. The loop reads on so that a fault after the
            // first batch would still surface.
            auto stream = engine()->exec(query, std::nullopt);
            while (stream->next()) {
            }
            ADD_FAILURE() << "the malformed answer was read";
        } catch (const std::exception& error) {
            // Either message is accepted for either answer; what matters is that the reading ends
            // in an error and not as a complete result.
            EXPECT_THAT(error.what(), ::testing::AnyOf(HasSubstr("Unexpected EOF from the server"),
                                                       HasSubstr("Bad token from the server")));
        }
    }
}

TEST_F(MsSqlEngine, DebugModeWritesTheConfigurationAndKeepsTheFlagsNumeric) {
    const std::filesystem::path folder = get_user_dir();
    std::filesystem::create_directories(folder);
    {
        // An older file is put in place to show that opening in debug mode replaces it and does
        // not append. The inner block closes the stream, so the text is on disk before the engine
        // runs.
        std::ofstream old(folder / "freetds.conf");
        old << "old\n";
    }
    auto conn = engine({{"debug_mode", true}, {"debug_flags", "0xffff"}});
    // The log is read only after the session has been opened and closed, so that it covers the
    // login.
    conn->open();
    conn->close();
    std::ifstream conf(folder / "freetds.conf");
    std::stringstream text;
    text << conf.rdbuf();
    EXPECT_EQ(text.str(), "[global]\ndebug flags = 0xffff\n");
    // FreeTDS wrote its log of the login; the password is not in it.
    std::ifstream dump(folder / "freetds.log");
    std::stringstream logged;
    logged << dump.rdbuf();
    // Finding the login call first proves that the log was really written; on an empty log the
    // check for the password would pass without meaning anything.
    EXPECT_THAT(logged.str(), HasSubstr("dbopen"));
    EXPECT_THAT(logged.str(), ::testing::Not(HasSubstr("secret")));
    EXPECT_EQ(std::getenv("TDSDUMP"), nullptr);
    // These variables belong to the whole process, so the test removes them at its end to keep
    // later tests from inheriting them.
    EXPECT_EQ(std::string(std::getenv("FREETDSCONF")), (folder / "freetds.conf").string());
    EXPECT_EQ(std::string(std::getenv("TDSDUMPCONFIG")), (folder / "freetds.log").string());
    EXPECT_EQ(std::string(std::getenv("FREETDS")), folder.string());

    // Flags that are no integer would add lines of their own to the file: refused.
    for (const char* flags : {"0xffff\ndump file = /tmp/x", "12a", "", "0x", "-1"}) {
        SCOPED_TRACE(flags);
        try {
            // The engine can be built with such flags; it is open() that refuses them, with status
            // 400 as for a bad request.
            engine({{"debug_mode", true}, {"debug_flags", flags}})->open();
            ADD_FAILURE() << "opened";
        } catch (const util::KnownError& error) {
            EXPECT_EQ(error.status_code(), 400);
        }
    }
    // Decimal and hexadecimal are both accepted, and hex digits may be upper case. The two values
    // are the same number: 0x608E is 24576 + 128 + 14 = 24718.
    EXPECT_TRUE(valid_debug_flags("24718"));
    EXPECT_TRUE(valid_debug_flags("0x608E"));
    ::unsetenv("FREETDS");
    ::unsetenv("FREETDSCONF");
    ::unsetenv("TDSDUMPCONFIG");
}

}  // namespace
}  // namespace vexa::sqlengines

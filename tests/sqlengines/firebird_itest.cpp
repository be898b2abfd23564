// The Firebird and Red Database engines against the real Firebird 3 of the test run: logins and
// their failures, the values of each column type in a UTF8 database (numerics, time stamps, text
// BLOBs, Cyrillic), the catalogue with awkward names as the server pads them, a long result
// streamed in batches, SQL errors carried inside the result, and connections to two servers made
// on many threads at once, each reaching its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "data/rows.hpp"
#include "sqlengines/firebird.hpp"
#include "support/connection_env.hpp"
#include "support/loopback_port.hpp"
#include "support/test_servers.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;
using test::decimal_digits;
using test::json_rows;
using test::json_values;

//! `name` as a quoted identifier of Firebird.
std::string ident(std::string_view name) {
    // A double quote inside the name is doubled and the whole is wrapped in quotes, so a"b becomes
    // "a""b". An apostrophe or a backslash needs no treatment in a quoted identifier, and the
    // letter case is kept as given.
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

//! `name` as the server hands out a relation or field name: padded to 31 characters.
std::string padded(std::string_view name) {
    // The padding is counted in characters and not in bytes, because the names are UTF-8. A byte
    // of the form 10xxxxxx continues a character and adds nothing, so the three bytes of "№" count
    // as one and 30 blanks follow.
    std::string out(name);
    std::size_t characters = 0;
    for (unsigned char c : name) characters += (c & 0xC0) != 0x80 ? 1 : 0;
    // The subtraction is unsigned, so the name must have at most 31 characters.
    out.append(31 - characters, ' ');
    return out;
}

//! Relations of the test's own in the shared database, dropped when the test ends (views
//! first, in reverse order of creation).
class ScratchRelations {
  public:
    // Runs a statement without recording anything to undo, which suits the INSERTs: their rows go
    // with the table.
    void run(const std::string& statement) { test::firebird_admin(statement); }
    void table(const std::string& name, const std::string& columns) {
        run("CREATE TABLE " + ident(name) + " (" + columns + ")");
        // Recorded after the CREATE, so a statement that throws leaves no entry for a relation
        // that was not made.
        made_.push_back("TABLE " + ident(name));
    }
    void view(const std::string& name, const std::string& query) {
        run("CREATE VIEW " + ident(name) + " AS " + query);
        made_.push_back("VIEW " + ident(name));
    }
    ~ScratchRelations() {
        // A view is made after the table it reads, and Firebird refuses to drop a table that a
        // view still depends on, so the newest relation has to go first.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) run("DROP " + *it);
    }

  private:
    std::vector<std::string> made_;
};

// Builds engines that point at the shared test server. A test changes one part, the login, the
// options or the engine class, and leaves the others at their defaults.
class FirebirdServer : public test::ConnectionTest {
  protected:
    static const test::FirebirdServer& server() { return test::servers().firebird; }
    //! The host option that reaches the test server's port: the form has no port of its own.
    static std::string host() { return server().host + "/" + std::to_string(server().port); }
    static models::AuthDataItem login() {
        return test::login_item(server().user, server().password);
    }
    // The default login is worked out anew at each call. Options passed in `custom` replace the
    // default ones as a whole and are not merged with them, so a caller that changes the host must
    // also give the database.
    static std::shared_ptr<EngineConnectionFirebird> engine(
        std::optional<models::AuthDataItem> auth = login(),
        std::optional<Json> custom = std::nullopt,
        const core::EngineClass& engine_class = firebird_engine_class()) {
        return test::build_engine<EngineConnectionFirebird>(
            engine_class, custom.value_or(Json{{"host", host()}, {"database", server().database}}),
            std::move(auth));
    }
};

TEST_F(FirebirdServer, ValuesOfEachTypeAndTheirTypeNames) {
    // Declared before the reports so that it is destroyed after them: locals go in reverse order,
    // and the tables are dropped once nothing in the test reads them any more.
    ScratchRelations scratch;
    const std::string t = test::own_name("VX_FB_TYPES");
    // A text BLOB of many segments: six pieces of 8000 two-byte characters.
    std::string long_text_sql = "CAST('Длинный текст ' AS BLOB SUB_TYPE TEXT)";
    // LPAD fills an empty string up to 8000 characters. Each piece stays below the 8191 characters
    // that a UTF8 VARCHAR can hold, so the full 48000 are reached by joining BLOBs and not by one
    // longer LPAD.
    for (int i = 0; i < 6; ++i)
        long_text_sql += " || CAST(LPAD('', 8000, 'ж') AS BLOB SUB_TYPE TEXT)";
    scratch.table(t,
                  "id INTEGER, sm SMALLINT, bi BIGINT, n92 NUMERIC(9,2), n184 NUMERIC(18,4), "
                  "d DOUBLE PRECISION, f FLOAT, c CHAR(5), vc VARCHAR(20), bt BLOB SUB_TYPE TEXT, "
                  "bb BLOB SUB_TYPE BINARY, dt DATE, tm TIME, ts TIMESTAMP, b BOOLEAN, "
                  "oct CHAR(3) CHARACTER SET OCTETS, nothing INTEGER");
    // The values sit at the edges of their types: the largest BIGINT, a leap day, fractions down
    // to the 0.0001 second that Firebird stores, and a text shorter than its CHAR(5).
    scratch.run("INSERT INTO " + ident(t) +
                " VALUES (1, -7, 9223372036854775807, -12.5, 1.0001, 0.25, 0.5, 'Да', "
                "'Привет, «мир»', " +
                long_text_sql +
                ", x'00FF10', "
                "'2024-02-29', '10:00:00.0123', '2024-01-05 10:00:00.0001', TRUE, x'616263', "
                "NULL)");
    // Everything but the id and the BOOLEAN is NULL, so the last column holds no value in either
    // row while the others have one in the first.
    scratch.run("INSERT INTO " + ident(t) +
                " VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                "NULL, NULL, FALSE, NULL, NULL)");

    core::Reporter report = engine()->execute_query("SELECT * FROM " + ident(t) + " ORDER BY id");
    // Checked before the rows are asked for, because a failed statement is reported in this field
    // and does not throw.
    ASSERT_EQ(report.error, "");
    const auto rows = report.plain_data();
    ASSERT_TRUE(rows.has_value());
    std::vector<std::pair<std::string, std::string>> meta;
    for (const auto& field : report.meta) meta.emplace_back(field.column_name, field.data_type);
    // The columns were created without quotes, so the server folds their names to upper case.
    // NOTHING is declared INTEGER but is NULL in both rows, and its type name is therefore
    // NoneType and not int.
    EXPECT_THAT(
        meta, ElementsAre(std::pair{"ID", "int"}, std::pair{"SM", "int"}, std::pair{"BI", "int"},
                          std::pair{"N92", "Decimal"}, std::pair{"N184", "Decimal"},
                          std::pair{"D", "float"}, std::pair{"F", "float"}, std::pair{"C", "str"},
                          std::pair{"VC", "str"}, std::pair{"BT", "str"}, std::pair{"BB", "bytes"},
                          std::pair{"DT", "date"}, std::pair{"TM", "time"},
                          std::pair{"TS", "datetime"}, std::pair{"B", "bool"},
                          std::pair{"OCT", "bytes"}, std::pair{"NOTHING", "NoneType"}));
    ASSERT_EQ(rows->size(), 2U);
    const std::vector<Json> first = json_values((*rows)[0]);
    EXPECT_EQ(first[1], -7);
    // Compared as text to see every digit: a value that had passed through a double would end in
    // 808 and not in 807.
    EXPECT_EQ(first[2].dump(), "9223372036854775807");
    // The column's scale is kept: -12.5 in a NUMERIC(9,2) is held as -1250 hundredths and gives
    // two decimals.
    EXPECT_EQ(decimal_digits((*rows)[0][3]), "-12.50");
    EXPECT_EQ(decimal_digits((*rows)[0][4]), "1.0001");
    EXPECT_EQ(first[5], 0.25);
    EXPECT_EQ(first[6], 0.5);
    // A CHAR keeps the blanks the server pads it with, to its declared length.
    EXPECT_EQ(first[7], "Да   ");
    EXPECT_EQ(first[8], "Привет, «мир»");
    // The text BLOB is read whole, past many segments.
    std::string long_text = "Длинный текст ";
    // Six pieces of 8000 letters make the 48000 expected here, after the short text that opens the
    // BLOB.
    for (int i = 0; i < 48000; ++i) long_text += "ж";
    EXPECT_EQ(first[9], long_text);
    const auto* blob = (*rows)[0][10].get_if<data::Bytes>();
    ASSERT_NE(blob, nullptr);
    // The length is given because the first byte is zero: without it the string would be taken as
    // ending there and be empty.
    EXPECT_EQ(blob->data, std::string("\x00\xff\x10", 3));
    EXPECT_EQ(first[11], "2024-02-29");
    // The server keeps ten-thousandths of a second and the answer shows microseconds, so .0123
    // turns into .012300.
    EXPECT_EQ(first[12], "10:00:00.012300");
    EXPECT_EQ(first[13], "2024-01-05T10:00:00.000100");
    EXPECT_EQ(first[14], true);
    const auto* octets = (*rows)[0][15].get_if<data::Bytes>();
    ASSERT_NE(octets, nullptr);
    // The bytes x'616263' are readable as "abc", yet the column comes as bytes and not as text
    // because its character set is OCTETS.
    EXPECT_EQ(octets->data, "abc");
    const std::vector<Json> second = json_values((*rows)[1]);
    // The loop starts after the id and passes over index 14, the BOOLEAN, which is FALSE in this
    // row. That also shows that FALSE is not mistaken for NULL.
    for (std::size_t i = 1; i < second.size(); ++i) {
        if (i != 14) {
            EXPECT_TRUE(second[i].is_null()) << i;
        }
    }
    EXPECT_EQ(second[14], false);

    // No row limit is written into the statement: it runs as written.
    core::Reporter all = engine()->execute_query("SELECT id FROM " + ident(t), 1);
    EXPECT_EQ(test::rows_of(all).size(), 2U);
}

TEST_F(FirebirdServer, LoginFailuresAreQuickAndSayWhy) {
    const int closed = test::closed_port();
    struct Case {
        std::string name;
        std::shared_ptr<EngineConnectionFirebird> conn;
        std::string message;
    };
    // Building an engine does not connect it; that happens in check() below, so the time measured
    // there covers the whole login attempt. Each case changes one thing from a working login: the
    // password, the database file or the port.
    const std::vector<Case> cases = {
        {"wrong password", engine(test::login_item(server().user, "not-" + server().password)),
         "Connect to database error: Your user name and password are not defined. Ask your "
         "database administrator to set up a Firebird login."},
        {"unknown database",
         engine(login(), Json{{"host", host()}, {"database", server().data_dir + "/no_such.fdb"}}),
         "Connect to database error: I/O error during \"open\" operation for file \"" +
             server().data_dir + "/no_such.fdb\""},
        {"closed port",
         engine(login(), Json{{"host", "127.0.0.1/" + std::to_string(closed)},
                              {"database", server().database}}),
         "Connect to database error: Unable to complete network request to host \"127.0.0.1\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        const Json answer = c.conn->check();
        // Five seconds is well below the connect timeout of 15 that the engine puts in its login,
        // so a pass means that the failure was reported and not waited out.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(answer.value("status", ""), "error");
        // Only the start is compared, which leaves room for further lines of the client's message
        // after the expected one.
        EXPECT_THAT(answer.value("message", ""),
                    StartsWith("Unexpected exception in code: " + c.message));
        // A failed check() must leave no half-open connection behind in the engine.
        EXPECT_EQ(c.conn->connection(), nullptr);
    }
    // The unchanged login works against the same server, so the failures above come from what each
    // case altered.
    EXPECT_EQ(engine()->check(), (Json{{"status", "ok"}}));
}

TEST_F(FirebirdServer, APeerThatNeverSpeaksTimesOut) {
    const test::SilentListener silent;
    // The login is filled by hand and given to fb::connect directly, because the engine's own
    // login would bring its longer timeout. The string has the form host/port:database.
    fb::Login login;
    login.dsn = "127.0.0.1/" + std::to_string(silent.port()) + ":" + server().database;
    login.user = server().user;
    login.password = server().password;
    login.connect_timeout = 1;
    const auto start = Clock::now();
    EXPECT_THROW((void)fb::connect(login), fb::FirebirdError);
    // The limit lies between the one second asked for and the engine's usual 15, so the test fails
    // if the short timeout is ignored.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

TEST_F(FirebirdServer, CatalogueWithQuotesBackslashesAndCyrillic) {
    ScratchRelations scratch;
    const std::string orders = test::own_name("VX_ORDERS");
    // After the C++ escapes the name holds an apostrophe, a double quote and a backslash among
    // Cyrillic letters. The first breaks a careless string literal, the second a careless quoted
    // identifier.
    const std::string odd = test::own_name("за'ка\"з\\ы");
    const std::string view = test::own_name("v_за'каз\\ы");
    scratch.table(orders, "ID INTEGER, AMOUNT NUMERIC(10,2)");
    // In Firebird a backslash escapes nothing, so the quote after it closes the column name.
    scratch.table(odd, "\"№\" INTEGER, \"и'мя\\\" VARCHAR(10), D DATE");
    // The view takes two of the table's three columns, so the count of its fields below cannot be
    // confused with that of the table.
    scratch.view(view, "SELECT \"и'мя\\\", D FROM " + ident(odd));

    // Both values must give the same lists, as this engine has no separate catalogue statements
    // for an administrator.
    for (bool is_admin : {false, true}) {
        SCOPED_TRACE(is_admin);
        const std::vector<Json> tables = json_values(engine()->get_tables(is_admin));
        EXPECT_THAT(tables, ::testing::Contains(padded(orders)));
        EXPECT_THAT(tables, ::testing::Contains(padded(odd)));
        EXPECT_THAT(tables, ::testing::Not(::testing::Contains(padded(view))));
        EXPECT_THAT(json_values(engine()->get_views(is_admin)), ::testing::Contains(padded(view)));
        // Type codes: 8 INTEGER, 37 VARCHAR, 12 DATE; by field name.
        EXPECT_THAT(json_rows(engine()->get_fields(is_admin, odd).value()),
                    ElementsAre(Json::array({padded("D"), 12}), Json::array({padded("и'мя\\"), 37}),
                                Json::array({padded("№"), 8})));
        // The name as the listing gives it, padded, names the same relation.
        EXPECT_EQ(json_rows(engine()->get_fields(is_admin, padded(view), "view").value()).size(),
                  2U);
    }
    // An unknown relation is no error: the result is present but has no rows, where a missing one
    // would make value() throw.
    EXPECT_TRUE(engine()->get_fields(false, "NO_SUCH").value().empty());
}

TEST_F(FirebirdServer, ALongResultStreamsInBatches) {
    // The recursion goes 500 levels deep, below Firebird's limit of 1024, and the cross join then
    // brings the row count up to 250000.
    auto conn = engine();
    // 500 x 500 rows from a recursive list of 500 numbers.
    const auto stream = conn->exec(
        "WITH RECURSIVE r(n) AS (SELECT 1 FROM RDB$DATABASE UNION ALL "
        "SELECT n + 1 FROM r WHERE n < 500) "
        "SELECT (a.n - 1) * 500 + b.n AS n, 'строка ' || a.n AS s FROM r a CROSS JOIN r b");
    std::vector<std::size_t> sizes;
    // The query has no ORDER BY, so the numbers are added up and not compared in sequence. The
    // expression yields each number from 1 (a=1, b=1) to 250000 (a=500, b=500) once. The total,
    // 31250125000, needs 64 bits.
    std::int64_t sum = 0;
    // next() gives an empty result at the end of the rows, which ends the loop.
    while (auto batch = stream->next()) {
        sizes.push_back(batch->num_rows());
        // The plan is built on one batch's columns, so each batch needs its own.
        const data::RowPlan plan(*batch, data::Flavour::frames);
        for (std::size_t row = 0; row < batch->num_rows(); ++row) {
            sum += test::json_of(plan.value(0, row)).get<std::int64_t>();
        }
        EXPECT_EQ(data::type_name(data::Flavour::frames, batch->column(1).type()), "str");
    }
    // 250000 rows fill two batches of 100000 and leave 50000 for the last, which is handed out
    // although it is not full.
    EXPECT_THAT(sizes, ElementsAre(100'000U, 100'000U, 50'000U));
    EXPECT_EQ(sum, std::int64_t{250'000} * 250'001 / 2);
}

TEST_F(FirebirdServer, SqlErrorsTravelInsideTheResult) {
    struct Case {
        std::string query;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"SELECT * FROM NO_SUCH_TABLE",
         "Dynamic SQL Error\n-SQL error code = -204\n-Table unknown\n-NO_SUCH_TABLE"},
        {"SELECT FROM WHERE", "Dynamic SQL Error\n-SQL error code = -104\n-Token unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        core::Reporter report = engine()->execute_query(c.query);
        // The engine puts its own prefix before the server's text here, which the error thrown
        // during a fetch further down does not carry.
        EXPECT_THAT(report.error, StartsWith("Unexpected exception in code: " + c.error));
        EXPECT_FALSE(report.plain_data().has_value());
    }
    // A failure while the rows are fetched reaches the reader of the stream.
    core::Reporter late = engine()->execute_query("SELECT 1 / 0 AS x FROM RDB$DATABASE");
    // The statement prepares and starts without trouble; the division is worked out when the row
    // is fetched, so the report has no error yet.
    EXPECT_EQ(late.error, "");
    try {
        (void)late.plain_data();
        ADD_FAILURE() << "no error";
    } catch (const fb::FirebirdError& error) {
        EXPECT_STREQ(error.what(),
                     "arithmetic exception, numeric overflow, or string truncation\n-Integer "
                     "divide by zero.  The code attempted to divide an integer value by an integer "
                     "divisor of zero.");
        // The numeric code survives in the exception next to the text; -802 is Firebird's SQLCODE
        // for arithmetic errors.
        EXPECT_EQ(error.sqlcode(), -802);
    }
}

TEST_F(FirebirdServer, RedDatabaseIsTheSameEngine) {
    // The login and options stay those of the Firebird engine; only the engine class differs.
    auto red = engine(login(), std::nullopt, red_db_engine_class());
    EXPECT_EQ(red->engine_class().name, "red_db");
    EXPECT_EQ(red->check(), (Json{{"status", "ok"}}));
    EXPECT_EQ(test::rows_of(red->execute_query("SELECT 'Ред' AS s FROM RDB$DATABASE")),
              std::vector<Json>{Json::array({"Ред"})});
}

TEST_F(FirebirdServer, EachConnectionReachesItsOwnServerOnManyThreads) {
    // One half connects to the test server, the other to a port where nothing listens: with a
    // server setting shared by the threads, some would reach the other's.
    const int closed = test::closed_port();
    // The threads count mismatches in an atomic and leave the expectation to the main thread,
    // after they have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The number t is captured by value, as the loop changes it while the threads run. The
        // rest is captured by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            const bool good = t % 2 == 0;
            const Json options = {{"host", good ? host() : "127.0.0.1/" + std::to_string(closed)},
                                  {"database", server().database}};
            for (int i = 0; i < 8; ++i) {
                // A new engine in each turn means a new connection attempt: 48 in all, half of
                // them meant to succeed.
                auto conn = engine(login(), options);
                const bool ok = conn->check().value("status", "") == "ok";
                // Counts both kinds of mistake: a good address that failed and a closed port that
                // seemed to answer.
                if (ok != good) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vexa::sqlengines

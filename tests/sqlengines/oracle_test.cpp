// The Oracle engine. There is no Oracle client library or server here: the engine is tested
// without a library (the connect error it must give), then against a stand-in libclntsh built
// with the tests (oci_stub/oci_stub.cpp) that implements the OCI calls the driver makes, which
// exercises the loader, the connect descriptor, the login, the fetch loop with its buffers and the
// values of each type, errors of a statement and of a later fetch, and an oversized value.
#include "sqlengines/oracle.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "sqlengines/engine_checks.hpp"
#include "support/connection_env.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// The path lies under the same home that OracleStub puts into ORACLE_HOME, so the library the
// driver loads and the one Stub asks for are the same file.
const std::string k_stub_library = std::string(VEXA_OCI_STUB_HOME) + "/lib/libclntsh.so";

//! The stub's own inspection calls.
struct Stub {
    // RTLD_NOLOAD finds the library only if it is already in the process, so a Stub can be built
    // only after an engine has loaded it; before that the constructor throws. The calls then read
    // the counters of the very copy the driver uses. The handle is released at the end, so the
    // pointers stay usable only while something else keeps the library loaded.
    Stub() {
        void* handle = ::dlopen(k_stub_library.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) throw std::runtime_error("the stub is not loaded");
        descriptor =
            reinterpret_cast<const char* (*)()>(::dlsym(handle, "oci_stub_last_descriptor"));
        live_handles = reinterpret_cast<int (*)()>(::dlsym(handle, "oci_stub_live_handles"));
        statement_count = reinterpret_cast<int (*)()>(::dlsym(handle, "oci_stub_statement_count"));
        statement = reinterpret_cast<const char* (*)(int)>(::dlsym(handle, "oci_stub_statement"));
        ::dlclose(handle);
    }
    // Statements are numbered from 0, so the last one is at count - 1. At least one must have been
    // recorded, or the index passed would be -1.
    std::string last_statement() const { return statement(statement_count() - 1); }
    const char* (*descriptor)() = nullptr;
    int (*live_handles)() = nullptr;
    int (*statement_count)() = nullptr;
    const char* (*statement)(int) = nullptr;
};

class OracleEngine : public test::ConnectionTest {
  protected:
    // Host and database are filled in only when a test leaves them out, so a case overrides just
    // what it is about. The port is left alone on purpose: without it the default 1521 has to
    // apply. Nothing connects here.
    static std::shared_ptr<EngineConnectionOracle> engine(Json options = Json::object(),
                                                          std::string user = "scott",
                                                          std::string password = "tiger",
                                                          std::string kind = "basic") {
        if (!options.contains("host")) options["host"] = "db.example";
        if (!options.contains("database")) options["database"] = "ORCL";
        return test::build_engine<EngineConnectionOracle>(
            oracle_engine_class(), options,
            test::login_item(std::move(user), std::move(password), std::move(kind)));
    }
};

// First in the file: nothing has loaded the stub yet, and the machine has no client library.
TEST_F(OracleEngine, WithoutAClientLibraryOpenIsAConnectError) {
    ::unsetenv("ORACLE_HOME");
    // A failure to connect doesn't throw out of execute_query: it comes back as text in the
    // report, and check() puts the same text into its JSON answer.
    core::Reporter report = engine()->execute_query("SELECT 1 FROM DUAL");
    EXPECT_EQ(report.error,
              "Unexpected exception in code: Connect to database error: Oracle client library "
              "not found (libclntsh)");
    EXPECT_EQ(engine()->check(),
              (Json{{"status", "error"},
                    {"message",
                     "Unexpected exception in code: Connect to database error: Oracle client "
                     "library not found (libclntsh)"}}));
    // The loader itself throws OracleError for a path that can't be opened; the longer text with
    // its prefixes appears only in the engine's answers.
    EXPECT_THROW((void)load_oci_library("/nonexistent/libclntsh.so"), OracleError);
}

TEST(OracleOptions, TheFormAndTheClass) {
    using T = models::OptionValueType;
    std::vector<test::ExpectedOption> expected =
        test::server_form_start(1521, {"database", "db_schema"});
    // The shared start of a server form has no pick-list call on its fourth entry, so the Oracle
    // form's own call is added here, with the fields that must be filled in before it can run.
    expected[3].call = "/connection/update_custom_option";
    expected[3].call_params = {"host", "port", "database"};
    expected.push_back({.name = "login_timeout",
                        .display_name = "timeout for connection and login in seconds",
                        .value_type = T::int_,
                        .default_value = models::OptionDefault{std::int64_t{20}}});
    test::expect_option_form(oracle_engine_class().custom_option_description(), expected);
    // The shared option builders must still give a port without a default and a schema without a
    // call, which shows that Oracle's changes stay in its own form and don't leak into other
    // engines.
    EXPECT_FALSE(models::port_option().default_value.has_value());
    EXPECT_FALSE(models::db_schema_option().call.has_value());
    test::expect_engine_class(oracle_engine_class(), {.class_name = "EngineConnectionOracle",
                                                      .name = "oracle",
                                                      .display_name = "Oracle Database",
                                                      .icon_file = "oracle.svg",
                                                      .dialect = "oracle",
                                                      .kind = models::ConnectionKind::sql,
                                                      .valid_auth = {"basic"}});
}

TEST_F(OracleEngine, CatalogueTextsAndTheConnectParameters) {
    auto conn = engine({{"db_schema", "HR"}});
    EXPECT_EQ(conn->check_query(), "SELECT 'Connection verified successfully!' FROM DUAL");
    EXPECT_EQ(conn->tables_query(true), "SELECT DISTINCT table_name FROM user_tables ORDER BY 1");
    EXPECT_EQ(conn->tables_query(false), conn->tables_query(true));
    EXPECT_EQ(conn->views_query(false), "SELECT DISTINCT view_name FROM user_views ORDER BY 1");
    // The name ends up inside a quoted literal, so its quote is doubled: O'BRIEN becomes
    // 'O''BRIEN'. Neither the flag nor the word "table" or "view" changes the text, as the next
    // check shows.
    EXPECT_EQ(conn->fields_query(false, "O'BRIEN", "view"),
              "SELECT column_name, data_type FROM USER_TAB_COLUMNS WHERE table_name = 'O''BRIEN'");
    EXPECT_EQ(conn->fields_query(true, "T", "table"), conn->fields_query(false, "T", "view"));

    // A form without port and time-out: 1521 and 20 seconds; the time-out is no key option.
    const OracleLogin login = conn->connect_login({"scott", "tiger"});
    EXPECT_EQ(login.port, 1521);
    EXPECT_EQ(login.tcp_connect_timeout, 20);
    EXPECT_EQ(login.sid, "ORCL");
    EXPECT_EQ(oracle_descriptor(login),
              "(DESCRIPTION=(TRANSPORT_CONNECT_TIMEOUT=20)(ADDRESS=(PROTOCOL=TCP)(HOST=db.example)"
              "(PORT=1521))(CONNECT_DATA=(SID=ORCL)))");
    // Forms that differ only in the time-out share a key, while a different schema gives a
    // different one.
    EXPECT_EQ(engine({{"login_timeout", 5}})->key(), engine()->key());
    EXPECT_NE(engine({{"db_schema", "OTHER"}})->key(), engine({{"db_schema", "HR"}})->key());
    // Values that would add to the descriptor's syntax are refused.
    for (const auto& [host, sid] : std::vector<std::pair<std::string, std::string>>{
             {"h)(PORT=1", "ORCL"}, {"h", "ORCL)(SERVER=DEDICATED"}, {"", "ORCL"}, {"h", "a b"}}) {
        // Each round starts from the valid login, so the host or the SID under test is the only
        // possible reason for the refusal. Pasted in unchecked, the host "h)(PORT=1" would give
        // (HOST=h)(PORT=1)(PORT=1521), closing HOST early and adding a second port.
        OracleLogin bad = login;
        bad.host = host;
        bad.sid = sid;
        EXPECT_THROW((void)oracle_descriptor(bad), util::ValueError) << host << " " << sid;
    }
    // Another credential kind is refused before the library is even looked for.
    try {
        engine({}, "scott", "tiger", "none")->open();
        ADD_FAILURE() << "opened";
    } catch (const util::KnownError& error) {
        EXPECT_EQ(error.message(), "Authentication type not supported");
    }
    // The database name has no pick-list here, unlike db_schema: the answer is an empty optional
    // and not an error.
    EXPECT_FALSE(engine()->update_custom_option("database").has_value());
}

class OracleStub : public OracleEngine {
  protected:
    // ORACLE_HOME must point at the stub before an engine opens a connection, because the search
    // for the library depends on it. TearDown removes it again so that it doesn't reach tests of
    // other fixtures.
    void SetUp() override {
        OracleEngine::SetUp();
        ::setenv("ORACLE_HOME", VEXA_OCI_STUB_HOME, 1);
    }
    void TearDown() override {
        ::unsetenv("ORACLE_HOME");
        OracleEngine::TearDown();
    }
};

TEST_F(OracleStub, LoginCheckPickListAndRefusals) {
    EXPECT_EQ(engine()->check(), (Json{{"status", "ok"}}));
    // This must come after the check() above, which is what loads the library.
    const Stub stub;
    EXPECT_EQ(std::string(stub.descriptor()),
              "(DESCRIPTION=(TRANSPORT_CONNECT_TIMEOUT=20)(ADDRESS=(PROTOCOL=TCP)(HOST=db.example)"
              "(PORT=1521))(CONNECT_DATA=(SID=ORCL)))");
    EXPECT_EQ(stub.live_handles(), 0);  // everything freed once the check is done

    const auto update = engine()->update_custom_option("db_schema");
    ASSERT_TRUE(update && update->options);
    EXPECT_EQ(update->options->size(), 2u);
    EXPECT_EQ(update->options->begin()->first, "HR");
    EXPECT_EQ(stub.last_statement(), "SELECT username FROM all_users ORDER BY username");

    // The first case has the default port and a good SID, so only its password can be at fault;
    // the other two keep the right password and fail on the port or the SID.
    const std::vector<std::pair<Json, std::string>> refusals = {
        {Json{{"port", 1521}}, "ORA-01017: invalid username/password; logon denied"},
        {Json{{"port", 9}}, "ORA-12170: TNS:Connect timeout occurred"},
        {Json{{"database", "NOPE"}},
         "ORA-12505: TNS:listener does not currently know of SID given in connect descriptor"}};
    for (const auto& [options, text] : refusals) {
        // The password is chosen from the expected text: only the case with "01017" logs in with
        // "wrong".
        const bool bad_password = text.find("01017") != std::string::npos;
        core::Reporter report =
            engine(options, "scott", bad_password ? "wrong" : "tiger")->execute_query("SELECT 1");
        EXPECT_EQ(report.error, "Unexpected exception in code: Connect to database error: " + text);
    }
    EXPECT_EQ(stub.live_handles(), 0);  // a failed login frees what it made
}

TEST_F(OracleStub, AQuarterMillionRowsThroughTheFetchLoop) {
    auto stream = engine()->exec("SELECT n, label, amount FROM big", std::nullopt);
    std::vector<std::size_t> sizes;
    std::int64_t seen = 0;
    while (auto batch = stream->next()) {
        sizes.push_back(batch->num_rows());
        EXPECT_EQ(data::type_name(data::Flavour::frames, batch->column(2).type()), "float");
        // Checking all 250,000 rows isn't needed. Steps of 9973 give 11 rows in a batch of 100,000
        // (0 to 99,730) and 6 in the last one of 50,000, at positions that don't line up with
        // round buffer sizes.
        for (std::size_t row = 0; row < batch->num_rows(); row += 9973) {
            // The count of rows in earlier batches turns a position into the row's number: row
            // 9973 of the second batch is n = 109973, with the label "row 109973" and the amount
            // 109973.25. A quarter is exact in binary, so plain equality holds.
            const std::int64_t n = seen + static_cast<std::int64_t>(row);
            EXPECT_EQ(batch->column(0).value(row), data::Value(n));
            EXPECT_EQ(batch->column(1).value(row), data::Value("row " + std::to_string(n)));
            EXPECT_EQ(batch->column(2).value(row), data::Value(static_cast<double>(n) + 0.25));
        }
        seen += static_cast<std::int64_t>(batch->num_rows());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100'000, 100'000, 50'000}));
    const Stub stub;
    // The session sets its date format before it runs the user's statement, so that text is the
    // last but one recorded.
    EXPECT_THAT(stub.statement(stub.statement_count() - 2), HasSubstr("NLS_DATE_FORMAT"));
    EXPECT_EQ(stub.last_statement(), "SELECT n, label, amount FROM big");
}

TEST_F(OracleStub, ValuesOfEachType) {
    auto stream = engine()->exec("SELECT types", std::nullopt);
    const auto batch = stream->next();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->num_rows(), 2u);
    // The first row holds a value of each type and the second holds nulls. The bytes column is
    // null in this list because json_of gives null for bytes; its content is checked separately at
    // the end.
    const Json expected = Json::parse(R"([-42, 0.5, -12345.67, 1.5, "Привет", "ab  ",
        "2024-02-29T10:11:12", "2024-02-29T10:11:12.123456", "2024-02-29T07:11:12+00:00",
        null])");
    const std::vector<std::string> types = {"int", "float",    "float",    "float",    "str",
                                            "str", "datetime", "datetime", "datetime", "bytes"};
    for (std::size_t i = 0; i < types.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(test::json_of(batch->column(i).value(0)), expected[i]);
        EXPECT_EQ(data::type_name(data::Flavour::frames, batch->column(i).type()), types[i]);
        EXPECT_TRUE(batch->column(i).value(1).is_null());
    }
    // The length is given because the value starts with a zero byte, which would otherwise end the
    // string at once.
    EXPECT_EQ(batch->column(9).value(0), data::Value(data::Bytes{std::string("\x00\xff", 2)}));
}

TEST_F(OracleStub, ErrorsOfTheStatementAndOfTheFetch) {
    EXPECT_EQ(engine()->execute_query("SELECT * FROM nope").error,
              "Unexpected exception in code: ORA-00942: table or view does not exist");

    // Five rows, then a fetch that fails: the reader gets the rows, then the error.
    OracleLogin login = engine()->connect_login({"scott", "tiger"});
    // A fetch size below the five rows asked for makes the cursor go back to the library within a
    // single call. The session is built by hand because this setting is changed on the login
    // itself.
    login.fetch_rows = 4;
    auto session = connect_oracle(find_oci_library(), login);
    auto cursor = session->cursor();
    cursor->execute("SELECT fails_later", nullptr);
    data::BatchBuilder builder({"n", "label", "amount"});
    EXPECT_EQ(cursor->fetch(builder, 5), 5u);
    // The second call has to throw; a return of 0 rows would look like the normal end of the
    // result.
    try {
        (void)cursor->fetch(builder, 5);
        ADD_FAILURE() << "the failing fetch was read";
    } catch (const OracleError& error) {
        EXPECT_STREQ(error.what(), "ORA-01722: invalid number");
        EXPECT_EQ(error.code(), 1722);
    }

    // A value longer than its column declares is an error, not an overrun.
    auto long_text = engine()->exec("SELECT long_text", std::nullopt);
    // The statement itself runs without an error; the length is noticed only when the rows are
    // read, so it is next() that throws.
    try {
        (void)long_text->next();
        ADD_FAILURE() << "the long value was read";
    } catch (const OracleError& error) {
        EXPECT_STREQ(error.what(), "a value of the column T is longer than 41 bytes");
    }
}

}  // namespace
}  // namespace vexa::sqlengines

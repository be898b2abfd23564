// The MySQL engine without a server: its option form, its catalogue texts, the reading of the
// text protocol's values, and what open() and the pick-list refuse before any network activity.
#include "sqlengines/mysql.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include "data/rows.hpp"
#include "sqlengines/engine_checks.hpp"
#include "support/connection_env.hpp"
#include "support/loopback_port.hpp"
#include "util/json_writer.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;

// Fixture for the tests that build an engine. The option-form and value-reading tests need no
// connection and use plain TEST suites instead.
class MySqlEngine : public test::ConnectionTest {
  protected:
    // Options pass through the engine's own option check on the way in, so tests see defaults
    // filled, types converted and unknown keys dropped. With no `auth` given, the engine ends up
    // with the stored default credential.
    static std::shared_ptr<EngineConnectionMySql> engine(const Json& options,
                                                         core::AuthItem auth = std::nullopt) {
        return test::build_engine<EngineConnectionMySql>(mysql_engine_class(), options,
                                                         std::move(auth));
    }
    // The login and password are the same for each kind, so a refusal in a test can come only from
    // the kind and not from a missing login.
    static models::AuthDataItem credential(const std::string& kind) {
        return test::login_item("u", "p", kind);
    }
};

// The form is built in layers: shared presets in `models`, the engine's list on top, and a copy
// for each caller. The test changes the outermost copy and checks that the two layers beneath kept
// their values.
TEST(MySqlOptions, TheFormAndItsPresetsStayApart) {
    using T = models::OptionValueType;
    // Held by value and not const, because the edits further down must land on this copy alone.
    std::vector<models::UserOption> form = mysql_engine_class().custom_option_description();
    // The order matters as well as the contents: index 1 is the port and index 2 the database, and
    // the checks below rely on it. The database is the one entry not marked required and the one
    // entry with a call, whose parameters name the two options before it.
    test::expect_option_form(form, {{.name = "host",
                                     .display_name = "Сервер",
                                     .value_type = T::str_,
                                     .doc = "Сетевое имя сервера или ip адрес",
                                     .required = true},
                                    {.name = "port",
                                     .display_name = "Порт",
                                     .value_type = T::int_,
                                     .default_value = models::OptionDefault{std::int64_t{3306}},
                                     .doc = "Номер порта",
                                     .required = true},
                                    {.name = "database",
                                     .display_name = "База данных",
                                     .value_type = T::str_,
                                     .call = "/connection/update_custom_option",
                                     .call_params = std::vector<std::string>{"host", "port"}}});
    // Adjusting one form touches neither the next one nor the shared presets.
    form[1].default_value = models::OptionDefault{std::int64_t{1}};
    // The two edits reach different kinds of state: a replaced default on the port and a cleared
    // optional on the database. A list that shared its storage would show up in one of the checks
    // below.
    form[2].call.reset();
    EXPECT_EQ(mysql_options()[1].default_value, models::OptionDefault{std::int64_t{3306}});
    EXPECT_EQ(mysql_options()[2].call, "/connection/update_custom_option");
    // The default of 3306 and the call belong to the MySQL list only. If building that list wrote
    // into the shared presets, other users of `port_option()` would inherit MySQL's port.
    EXPECT_FALSE(models::port_option().default_value.has_value());
    EXPECT_FALSE(models::database_option().call.has_value());
}

TEST(MySqlOptions, TheEngineClass) {
    // "basic" as the sole valid kind is what the refusals in the open() test further down rest on.
    test::expect_engine_class(mysql_engine_class(), {.class_name = "EngineConnectionMySql",
                                                     .name = "mysql",
                                                     .display_name = "MySQL",
                                                     .icon_file = "mysql.svg",
                                                     .dialect = "mysql",
                                                     .kind = models::ConnectionKind::sql,
                                                     .valid_auth = {"basic"}});
}

// Covers how each option can arrive: absent, of the right type, as convertible text, as text that
// cannot be converted, and under an unknown name.
TEST_F(MySqlEngine, FieldsComeFromTheCheckedOptions) {
    auto stored = engine({{"host", "db.local"}, {"database", "sales"}});
    EXPECT_EQ(stored->host(), "db.local");
    EXPECT_EQ(stored->port(), 3306);  // the form's default
    EXPECT_EQ(stored->database(), "sales");
    // The default is written back into the checked options too, so `port()` and `custom_options()`
    // agree on 3306.
    EXPECT_EQ(stored->custom_options().at("port"), 3306);

    // The text "3307" becomes the integer 3307, while the unknown key is dropped without an error.
    // An absent database stays empty and is not turned into an empty string.
    auto text_port = engine({{"host", "h"}, {"port", "3307"}, {"unknown", 1}});
    EXPECT_EQ(text_port->port(), 3307);
    EXPECT_FALSE(text_port->custom_options().contains("unknown"));
    EXPECT_FALSE(text_port->database().has_value());

    // A stored row without a port gets the default too, as the integer the login takes.
    models::ConnectionItem row;
    // The row is filled by hand instead of through the `engine()` helper, so the options take the
    // path of a saved connection, with its id and key set.
    row.connection_id = 7;
    row.connection_key = "k";
    row.name = "stored";
    row.engine = "mysql";
    row.custom_options = util::JsonObject{{"host", "h"}, {"database", "d"}};
    // The cast is unchecked. It holds because the class description passed in is MySQL's, which
    // creates this type.
    auto from_row = std::static_pointer_cast<EngineConnectionMySql>(
        test::build(mysql_engine_class(), row, credential("basic")));
    EXPECT_EQ(from_row->port(), 3306);
    EXPECT_EQ(from_row->connection_id(), 7);

    // A port that is no integer is removed by the option check: libmariadb's default applies.
    auto bad_port = engine({{"host", "h"}, {"port", "x"}});
    // Absent and invalid differ: a missing port becomes 3306, as above, whereas the rejected "x"
    // leaves `port()` empty and the form's default is not put in its place.
    EXPECT_FALSE(bad_port->port().has_value());

    // Values of another type are read as their text, as every engine reads its options.
    auto numbers = engine({{"host", 10}, {"database", 5}});
    EXPECT_EQ(numbers->host(), "10");
    EXPECT_EQ(numbers->database(), "5");
    // The number 5 has become text before the query is built, so it is quoted like any other
    // schema name.
    EXPECT_THAT(numbers->tables_query(false), ::testing::HasSubstr("table_schema='5'"));
}

// Pins the exact catalogue texts, with names that hold both characters needing an escape in a
// MySQL string literal: the quote and the backslash.
TEST_F(MySqlEngine, CatalogueTexts) {
    auto conn = engine({{"host", "h"}, {"database", "sa'le\\s"}});
    // Without the C++ escaping, the name is sa'le\s and the SQL literal 'sa''le\\s': the quote is
    // doubled, and so is the backslash, which MySQL would otherwise read as the start of an
    // escape.
    const std::string db = "'sa''le\\\\s'";
    EXPECT_EQ(conn->tables_query(false),
              "SELECT DISTINCT table_name FROM information_schema.tables WHERE table_schema=" + db +
                  " ORDER BY 1");
    // The flag makes no difference to the table list.
    EXPECT_EQ(conn->tables_query(true), conn->tables_query(false));
    EXPECT_EQ(conn->views_query(true),
              "SELECT DISTINCT table_name as view_name FROM information_schema.views WHERE "
              "table_schema=" +
                  db + " ORDER BY 1");
    // The object name gets the same escaping as the schema: o'r\d becomes 'o''r\\d'. The view text
    // differs from the table text in having no `cn` alias, which is how the checks below tell
    // which branch was taken.
    const std::string view_fields =
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema =" + db +
        " AND table_name ='o''r\\\\d' ORDER BY ordinal_position ASC";
    const std::string table_fields =
        "SELECT cn.column_name AS column_name, cn.data_type AS data_type FROM "
        "information_schema.columns AS cn WHERE cn.table_schema =" +
        db + " AND cn.table_name ='o''r\\\\d' ORDER BY ordinal_position ASC";
    // Of the three calls only the one with false and the lower-case "view" yields the view text.
    // "View" with true falls through to the table text, as "table" does.
    EXPECT_EQ(conn->fields_query(false, "o'r\\d", "view"), view_fields);
    EXPECT_EQ(conn->fields_query(true, "o'r\\d", "View"), table_fields);
    EXPECT_EQ(conn->fields_query(false, "o'r\\d", "table"), table_fields);

    // Without a database the session's current one is listed.
    auto no_db = engine({{"host", "h"}});
    // DATABASE() has to stay an unquoted function call. In quotes it would be compared as a schema
    // name and match nothing useful.
    EXPECT_EQ(no_db->tables_query(false),
              "SELECT DISTINCT table_name FROM information_schema.tables WHERE "
              "table_schema=DATABASE() ORDER BY 1");
}

// The listener's port is a real, reachable one, so an engine that tried to connect before checking
// the credential would be noticed and not just fail for want of a server.
TEST_F(MySqlEngine, NothingIsSentWithoutABasicCredentialOrForAnotherOption) {
    // Created before the options, since they take its port number.
    test::SilentListener server;
    const Json options = {{"host", "127.0.0.1"}, {"port", server.port()}};
    for (const char* kind : {"none", "api_key", "keycloak_basic"}) {
        auto conn = engine(options, credential(kind));
        // A try block and not EXPECT_THROW, because both the message and the status are compared.
        // The failure after `open()` catches a call that returns normally, which would otherwise
        // pass unnoticed.
        try {
            conn->open();
            ADD_FAILURE() << kind << " opened";
        } catch (const util::KnownError& error) {
            EXPECT_EQ(error.message(), "Authentication type not supported");
            EXPECT_EQ(error.status_code(), 400);
        }
        // A refused `open()` leaves no half-made connection behind.
        EXPECT_EQ(conn->connection(), nullptr);
    }
    // The stored default credential is of the kind "none": the pick-list fails the same way.
    auto none = engine(options);
    // The pick-list for the database has to open a connection first, so it meets the same refusal
    // and throws it on to the caller instead of returning an empty list.
    EXPECT_THROW((void)none->update_custom_option("database"), util::KnownError);
    // Any other option has no pick-list and connects to nothing.
    auto basic = engine(options, credential("basic"));
    // A valid credential is used here on purpose: the empty result then comes from the option's
    // name and not from the refusal tested above.
    EXPECT_FALSE(basic->update_custom_option("host").has_value());
    EXPECT_FALSE(basic->update_custom_option("port").has_value());
    // One check after the three refused opens and the pick-list calls covers them all.
    EXPECT_FALSE(server.was_reached());
    basic->close();  // never opened: nothing happens
    EXPECT_EQ(basic->connection(), nullptr);

    // A query run reports the refusal as a connect error inside its result.
    core::Reporter report = none->execute_query("SELECT 1");
    // Unlike `open()`, a query run lets no exception out. The refusal arrives as text, wrapped
    // twice: the innermost part is the message that `open()` throws, preceded by the connect
    // prefix and the general one.
    EXPECT_EQ(report.error,
              "Unexpected exception in code: Connect to database error: Authentication type not "
              "supported");
}

//! One value read by the driver: its JSON form and the column's type name.
struct Read {
    std::string json;
    std::string type;
};

// Sends a value along the route a result takes: text to a typed cell, a finished batch, then JSON.
// The type is read from the finished column, because it can depend on the value and not just the
// kind; a decimal may come out as Decimal or float.
Read read_one(MySqlValueKind kind, std::string_view text) {
    data::BatchBuilder builder({"v"});
    append_value(builder, kind, text);
    // The row must be closed before `finish()` for the value to count as a complete row of the
    // batch.
    builder.end_row();
    const data::Batch batch = builder.finish();
    util::JsonWriter writer;
    data::write_json(writer, data::RowPlan(batch, data::Flavour::frames).value(0, 0));
    // Both parts are copied into strings, since the writer whose buffer `view()` shows ends with
    // this function.
    return {std::string(writer.view()),
            std::string(data::type_name(data::Flavour::frames, batch.column(0).type()))};
}

TEST(MySqlValues, TextProtocolValuesByKind) {
    using K = MySqlValueKind;
    struct Case {
        K kind;
        std::string text;
        // Left empty to check the type alone, as for the 38-digit decimal and the raw bytes.
        std::string json;
        std::string type;
    };
    // Some rows need arithmetic. BIT bytes are read with the highest first: 1 * 256 + 2 = 258. An
    // hour count is split into days: 838 = 34 * 24 + 22, giving "34 days, 22:59:59.5". A negative
    // time borrows a day: -1 h is -1 day plus 23 h. Trailing zeros of a decimal are dropped, and
    // 38 digits still fit while 41 turn into a float. Zero dates become null, leaving the column
    // without a type. Strings with a zero byte pass their length, or they would end at it.
    const std::vector<Case> cases = {
        {K::integer, "-42", "-42", "int"},
        {K::integer, "2024", "2024", "int"},  // YEAR
        {K::unsigned_, "18446744073709551615", "18446744073709551615", "int"},
        {K::unsigned_, "7", "7", "int"},
        {K::bit, std::string("\x01\x02", 2), "258", "int"},
        {K::floating, "1.5", "1.5", "float"},
        {K::floating, "-1e-5", "-0.00001", "float"},
        {K::decimal, "-123.4500", "-123.45", "Decimal"},
        {K::decimal, "0.001", "0.001", "Decimal"},
        {K::decimal, "12345678901234567890123456789012345678", "", "Decimal"},
        // More digits than an exact decimal of the result holds: a float.
        {K::decimal, "1234567890123456789012345678901234567890.5", "1.2345678901234568e39",
         "float"},
        {K::date, "2024-02-29", "\"2024-02-29\"", "date"},
        {K::date, "0000-00-00", "null", "NoneType"},
        {K::datetime, "2024-01-05 10:00:00", "\"2024-01-05T10:00:00\"", "datetime"},
        {K::datetime, "2024-01-05 10:00:00.123456", "\"2024-01-05T10:00:00.123456\"", "datetime"},
        {K::datetime, "0000-00-00 00:00:00", "null", "NoneType"},
        {K::time, "12:30:05", "\"12:30:05\"", "timedelta"},
        {K::time, "838:59:59.5", "\"34 days, 22:59:59.500000\"", "timedelta"},
        {K::time, "-01:00:00", "\"-1 day, 23:00:00\"", "timedelta"},
        {K::text, "Привет, 'мир'\\", "\"Привет, 'мир'\\\\\"", "str"},
        // A JSON document is shown as the text it came as.
        {K::json, "{\"a\": [1, 2]}", "\"{\\\"a\\\": [1, 2]}\"", "str"},
        {K::bytes, std::string("\x00\xff", 2), "", "bytes"},
        {K::null, "", "null", "NoneType"},
    };
    for (const Case& c : cases) {
        // Names the input in a failure message, as the cases share the same expectation lines.
        SCOPED_TRACE(c.text);
        const Read got = read_one(c.kind, c.text);
        if (!c.json.empty()) {
            EXPECT_EQ(got.json, c.json);
        }
        EXPECT_EQ(got.type, c.type);
    }
}

// The kind follows from the field type, its flags, its character set and, for MariaDB, the format
// name in the extended metadata.
TEST(MySqlValues, KindsFromTheFieldTypes) {
    using K = MySqlValueKind;
    // Character set numbers as the server reports them. Numbers and dates carry the binary set
    // too, so that set alone must not turn a column into bytes; it counts for the string and blob
    // types.
    constexpr unsigned utf8 = 45;
    constexpr unsigned binary = 63;
    EXPECT_EQ(value_kind(MYSQL_TYPE_LONG, 0, binary), K::integer);
    // The same type appears with and without the flag, so only the flag can choose between the two
    // integer kinds.
    EXPECT_EQ(value_kind(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, binary), K::unsigned_);
    EXPECT_EQ(value_kind(MYSQL_TYPE_LONGLONG, 0, binary), K::integer);
    EXPECT_EQ(value_kind(MYSQL_TYPE_YEAR, 0, binary), K::integer);
    EXPECT_EQ(value_kind(MYSQL_TYPE_NEWDECIMAL, 0, binary), K::decimal);
    EXPECT_EQ(value_kind(MYSQL_TYPE_TIME, 0, binary), K::time);
    EXPECT_EQ(value_kind(MYSQL_TYPE_TIMESTAMP, 0, binary), K::datetime);
    EXPECT_EQ(value_kind(MYSQL_TYPE_VAR_STRING, 0, utf8), K::text);
    // String and blob types serve both text and binary columns. VAR_STRING is text with the utf8
    // set and bytes with the binary flag and set, and BLOB behaves alike.
    EXPECT_EQ(value_kind(MYSQL_TYPE_VAR_STRING, BINARY_FLAG, binary), K::bytes);
    EXPECT_EQ(value_kind(MYSQL_TYPE_BLOB, 0, utf8), K::text);  // TEXT
    EXPECT_EQ(value_kind(MYSQL_TYPE_BLOB, BINARY_FLAG, binary), K::bytes);
    // An ENUM arrives as its label, so it is read as text and not as an index.
    EXPECT_EQ(value_kind(MYSQL_TYPE_STRING, ENUM_FLAG, utf8), K::text);
    EXPECT_EQ(value_kind(MYSQL_TYPE_GEOMETRY, 0, binary), K::bytes);
    EXPECT_EQ(value_kind(MYSQL_TYPE_NULL, 0, binary), K::null);
    // JSON: MySQL's own type, or a MariaDB text whose extended metadata names the format.
    EXPECT_EQ(value_kind(MYSQL_TYPE_JSON, BINARY_FLAG, binary), K::json);
    // The format name decides over the character set: "json" makes a document of both a blob and a
    // string. An empty name, or another one such as "inet6", leaves the kind as it was.
    EXPECT_EQ(value_kind(MYSQL_TYPE_BLOB, BLOB_FLAG, utf8, "json"), K::json);
    EXPECT_EQ(value_kind(MYSQL_TYPE_VAR_STRING, 0, utf8, "json"), K::json);
    EXPECT_EQ(value_kind(MYSQL_TYPE_BLOB, BLOB_FLAG, utf8, ""), K::text);
    EXPECT_EQ(value_kind(MYSQL_TYPE_STRING, 0, utf8, "inet6"), K::text);
}

// These types are fixed from the column's description before a value is seen, whereas `read_one`
// above reports what a finished column turned out to hold.
TEST(MySqlValues, DescribedTypesOfTheKinds) {
    using K = MySqlValueKind;
    // BIGINT UNSIGNED is unsigned from the first frame on; JSON texts are marked as documents.
    EXPECT_EQ(frame_type(K::unsigned_, 0), data::make_type(data::TypeId::uint64));
    EXPECT_EQ(frame_type(K::integer, 0), data::make_type(data::TypeId::int64));
    EXPECT_EQ(frame_type(K::json, 0), data::make_json_text());
    EXPECT_EQ(frame_type(K::text, 0), data::make_type(data::TypeId::string));
    // The second argument is the scale and shows only here: 4 gives decimal(38, 4). The precision
    // is the widest one, 38, and not the column's own.
    EXPECT_EQ(frame_type(K::decimal, 4), data::make_decimal(38, 4));
}

}  // namespace
}  // namespace vexa::sqlengines

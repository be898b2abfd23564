// The Firebird and Red Database engines without a server: their classes and form, the
// connection string and login they make, their statements, what open() refuses before any
// network activity, and how the driver reads each type's bytes (including Firebird 4's, which the
// test server does not have).
#include "sqlengines/firebird.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ibase.h>

#include <cstring>

#include "data/error.hpp"
#include "data/rows.hpp"
#include "sqlengines/engine_checks.hpp"
#include "support/connection_env.hpp"
#include "util/json_writer.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;

// Builds engines from options alone. Without an `auth` argument the engine has no credential,
// which the refusal test relies on.
class FirebirdEngine : public test::ConnectionTest {
  protected:
    static std::shared_ptr<EngineConnectionFirebird> engine(
        const Json& options, core::AuthItem auth = std::nullopt,
        const core::EngineClass& engine_class = firebird_engine_class()) {
        return test::build_engine<EngineConnectionFirebird>(engine_class, options, std::move(auth));
    }
};

TEST(FirebirdOptions, TwoEnginesOneForm) {
    // The two classes differ in their class name, name and display name; the icon, dialect, kind
    // and accepted credentials are the same.
    test::expect_engine_class(firebird_engine_class(), {.class_name = "EngineConnectionFirebird",
                                                        .name = "firebird",
                                                        .display_name = "Firebird",
                                                        .icon_file = "firebird.svg",
                                                        .dialect = "firebird",
                                                        .kind = models::ConnectionKind::sql,
                                                        .valid_auth = {"basic"}});
    test::expect_engine_class(red_db_engine_class(), {.class_name = "EngineConnectionRedDB",
                                                      .name = "red_db",
                                                      .display_name = "Red Database",
                                                      .icon_file = "firebird.svg",
                                                      .dialect = "firebird",
                                                      .kind = models::ConnectionKind::sql,
                                                      .valid_auth = {"basic"}});
    using T = models::OptionValueType;
    // One list serves both engines, so a change to the form of just one of them fails here. There
    // is no port entry, and a port has to be written into the host as host/port.
    const std::vector<test::ExpectedOption> form = {
        {.name = "host",
         .display_name = "Сервер",
         .value_type = T::str_,
         .doc = "Сетевое имя сервера или ip адрес",
         .required = true},
        {.name = "database", .display_name = "База данных", .value_type = T::str_}};
    test::expect_option_form(firebird_engine_class().custom_option_description(), form);
    test::expect_option_form(red_db_engine_class().custom_option_description(), form);
}

TEST_F(FirebirdEngine, TheConnectionStringAndTheLogin) {
    struct Case {
        Json options;
        std::string dsn;
    };
    // The string is the host, a colon and the database. Without a host the colon goes too, leaving
    // a bare path; without a database the colon stays, as in "h:".
    const std::vector<Case> cases = {
        {{{"host", "db.local"}, {"database", "/data/sales.fdb"}}, "db.local:/data/sales.fdb"},
        {{{"host", "127.0.0.1/3051"}, {"database", "employee"}}, "127.0.0.1/3051:employee"},
        {{{"database", "/data/sales.fdb"}}, "/data/sales.fdb"},
        // The form has no port: a stored one is dropped and never reaches the client.
        {{{"host", "h"}, {"port", 3051}, {"database", "d"}}, "h:d"},
        {{{"host", "h"}}, "h:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        // The braced list holds its own class objects for the length of the loop, and `conn` ends
        // within each turn, before they do.
        for (const core::EngineClass& engine_class :
             {firebird_engine_class(), red_db_engine_class()}) {
            auto conn = engine(c.options, test::login_item("SYSDBA", "key"), engine_class);
            const fb::Login login = conn->login();
            EXPECT_EQ(login.dsn, c.dsn);
            EXPECT_EQ(login.user, "SYSDBA");
            EXPECT_EQ(login.password, "key");
            // The character set is fixed by the engine and not read from the options, so text
            // travels as UTF-8 whatever the database uses.
            EXPECT_EQ(login.charset, "UTF8");
            EXPECT_EQ(login.connect_timeout, 15U);
            EXPECT_FALSE(conn->custom_options().contains("port"));
        }
    }
    // A credential that exists but has no user or password inside, which is not the same as having
    // no credential at all.
    models::AuthDataItem bare = test::login_item("x", "y");
    bare.content = util::JsonObject{};
    const fb::Login login = engine({{"host", "h"}}, bare)->login();
    // Missing entries stay unset and do not become empty strings, so the login can tell "not
    // given" from "given as empty".
    EXPECT_FALSE(login.user.has_value());
    EXPECT_FALSE(login.password.has_value());
}

TEST_F(FirebirdEngine, Statements) {
    auto conn = engine({{"host", "h"}, {"database", "d"}});
    EXPECT_EQ(conn->check_query(), "SELECT * FROM RDB$DATABASE");
    // System relations are left out by the flag; type 0 stands for tables and type 1, used for the
    // views below, for views.
    EXPECT_EQ(conn->tables_query(false),
              "SELECT RDB$RELATION_NAME \nFROM RDB$RELATIONS \n"
              "WHERE RDB$SYSTEM_FLAG=0 AND RDB$RELATION_TYPE = 0");
    EXPECT_EQ(conn->views_query(true),
              "SELECT RDB$RELATION_NAME \nFROM RDB$RELATIONS \n"
              "WHERE RDB$SYSTEM_FLAG=0 AND RDB$RELATION_TYPE = 1");
    // The relation name goes into a string literal here, not into an identifier, so the apostrophe
    // is doubled: O'Brien becomes O''Brien. The backslash is no escape in Firebird and stays
    // single.
    EXPECT_EQ(conn->fields_query(false, "O'Brien\\x", "table"),
              "SELECT rf.RDB$FIELD_NAME, f.RDB$FIELD_TYPE\n"
              "FROM RDB$RELATION_FIELDS rf\n"
              "LEFT JOIN RDB$FIELDS f ON rf.RDB$FIELD_SOURCE = f.RDB$FIELD_NAME\n"
              "WHERE rf.RDB$RELATION_NAME = 'O''Brien\\x'\n"
              "ORDER BY rf.RDB$FIELD_NAME");
    EXPECT_EQ(conn->tables_query(true), conn->tables_query(false));
    // Neither the administrator flag nor the kind of relation changes the statement, since tables
    // and views keep their fields in the same system table.
    EXPECT_EQ(conn->fields_query(true, "t", "view"), conn->fields_query(false, "t", "table"));
    // "firebird" names no dialect of the limit writer: statements run as written.
    EXPECT_EQ(conn->apply_limit("SELECT * FROM t", 5), "SELECT * FROM t");
    // No option of this form has choices to be looked up on the server, so there is nothing to
    // return even for a known name.
    EXPECT_FALSE(conn->update_custom_option("database").has_value());
}

TEST_F(FirebirdEngine, NothingIsSentWithoutABasicCredential) {
    // The credential holds a user and a password in each case; its kind alone decides. Even
    // "keycloak_basic" is refused, as the kind must match "basic" exactly.
    for (const char* kind : {"none", "api_key", "keycloak_basic"}) {
        auto conn =
            engine({{"host", "127.0.0.1/1"}, {"database", "d"}}, test::login_item("u", "p", kind));
        try {
            conn->open();
            ADD_FAILURE() << kind << " opened";
        } catch (const util::KnownError& error) {
            // An attempt to connect to this address would end in a network error, so getting this
            // text shows that the kind was looked at first.
            EXPECT_EQ(error.message(), "Authentication type not supported");
        }
        EXPECT_EQ(conn->connection(), nullptr);
    }
    auto none = engine({{"host", "127.0.0.1/1"}});
    // check() does not throw as open() does: it turns the same refusal into an answer, with its
    // two prefixes before the message. The missing database plays no part, as the credential is
    // refused first.
    EXPECT_EQ(none->check(),
              (Json{{"status", "error"},
                    {"message",
                     "Unexpected exception in code: Connect to database error: Authentication "
                     "type not supported"}}));
    none->close();  // never opened: nothing happens
}

//! The bytes of a value of `T`.
template <class T>
std::string bytes_of(T value) {
    // Copies the value as it lies in memory, in the byte order of the machine, which is how
    // append_value is handed numbers. `T` must be a type that can be copied byte by byte.
    std::string out(sizeof value, '\0');
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

std::string varying(std::string_view text) {
    // Firebird's VARYING layout: a two-byte length, then the text. The length counts bytes and not
    // characters, so "Привет" gets 12 and not 6.
    return bytes_of(static_cast<std::uint16_t>(text.size())) + std::string(text);
}

// What the tests compare for one value: its JSON text and the name of its column's type.
struct Read {
    std::string json;
    std::string type;
};

// Takes one raw value the way a fetched one goes: append_value decodes it into a column, finish()
// closes the batch, and the row plan gives the value back for writing. The type is read from the
// finished batch, since it follows from the values appended.
Read read_one(const fb::FieldFormat& format, const std::string& bytes) {
    data::BatchBuilder builder({"v"});
    fb::append_value(builder.column(0), format, reinterpret_cast<const std::byte*>(bytes.data()));
    const data::Batch batch = builder.finish();
    util::JsonWriter writer;
    data::write_json(writer, data::RowPlan(batch, data::Flavour::frames).value(0, 0));
    // The writer's view is copied into a string because the writer ends with this function.
    return {std::string(writer.view()),
            std::string(data::type_name(data::Flavour::frames, batch.column(0).type()))};
}

TEST(FirebirdValues, TheBytesOfEachType) {
    // The format and the bytes go in, the JSON and the type name are expected back; the name only
    // labels a failure.
    struct Case {
        std::string name;
        fb::FieldFormat format;
        std::string bytes;
        std::string json;
        std::string type;
    };
    // Firebird 4's codes: INT128, the zoned values with their offset, DECFLOAT(34).
    constexpr unsigned int128 = 32752, timestamp_tz_ex = 32748, time_tz_ex = 32750, dec34 = 32762;
    // 2024-01-05 is day 60314 of the ISC calendar; 10:00 is 360000000 units of 100 µs.
    const std::string day = bytes_of<std::int32_t>(60314);
    // Ten hours are 36000 seconds, each of 10000 units. A TIMESTAMP is the day followed by the
    // time, so joining the two strings gives its eight bytes.
    const std::string ten = bytes_of<std::uint32_t>(360'000'000);
    // The second number of a format is the power of ten to scale by: -1250 with -2 is -12.5, and 1
    // with -4 is 0.0001. For text the fourth is the size in bytes and the fifth the character set.
    // A CHAR is cut to the size divided by the bytes per character, 12 / 4 = 3 in UTF8 and 9 / 3 =
    // 3 in UNICODE_FSS. A VARCHAR ends at its own length, so the "junk" after it is not read.
    const std::vector<Case> cases = {
        {"smallint", {SQL_SHORT, 0}, bytes_of<std::int16_t>(-7), "-7", "int"},
        {"integer", {SQL_LONG, 0}, bytes_of<std::int32_t>(2147483647), "2147483647", "int"},
        {"bigint",
         {SQL_INT64, 0},
         bytes_of<std::int64_t>(-9223372036854775807LL),
         "-9223372036854775807",
         "int"},
        {"numeric(9,2)", {SQL_LONG, -2}, bytes_of<std::int32_t>(-1250), "-12.5", "Decimal"},
        {"numeric(18,4)", {SQL_INT64, -4}, bytes_of<std::int64_t>(1), "0.0001", "Decimal"},
        {"int128",
         {int128, 0},
         bytes_of<data::Int128>(data::Int128(1) << 100),
         "1267650600228229401496703205376",
         "int"},
        {"numeric(38,2)", {int128, -2}, bytes_of<data::Int128>(-150), "-1.5", "Decimal"},
        {"float", {SQL_FLOAT, 0}, bytes_of<float>(0.5f), "0.5", "float"},
        {"double", {SQL_DOUBLE, 0}, bytes_of<double>(-2.25), "-2.25", "float"},
        {"boolean", {SQL_BOOLEAN, 0}, std::string(1, '\1'), "true", "bool"},
        {"date", {SQL_TYPE_DATE, 0}, day, "\"2024-01-05\"", "date"},
        {"time",
         {SQL_TYPE_TIME, 0},
         bytes_of<std::uint32_t>(360'000'123),
         "\"10:00:00.012300\"",
         "time"},
        {"timestamp", {SQL_TIMESTAMP, 0}, day + ten, "\"2024-01-05T10:00:00\"", "datetime"},
        // 10:00 UTC at +03:00 (zone id, then the offset in minutes): a frame keeps an aware
        // value as its UTC instant.
        {"timestamp with time zone",
         {timestamp_tz_ex, 0},
         day + ten + bytes_of<std::uint16_t>(1619) + bytes_of<std::int16_t>(180),
         "\"2024-01-05T10:00:00+00:00\"",
         "datetime"},
        {"time with time zone",
         {time_tz_ex, 0},
         ten + bytes_of<std::uint16_t>(0) + bytes_of<std::int16_t>(-600),
         "\"00:00:00\"",
         "time"},
        {"decfloat", {dec34, 0, 0, 64}, varying("-1.50E+3"), "-1500.0", "Decimal"},
        {"decfloat small", {dec34, 0, 0, 64}, varying("1.25E-2"), "0.0125", "Decimal"},
        {"decfloat beyond a decimal", {dec34, 0, 0, 64}, varying("1E+6000"), "null", "float"},
        {"decfloat infinity", {dec34, 0, 0, 64}, varying("-Infinity"), "null", "float"},
        {"varchar utf8",
         {SQL_VARYING, 0, 0, 40, 4},
         varying("Привет") + "junk",
         "\"Привет\"",
         "str"},
        // A CHAR(3) in UTF8 comes as 12 bytes padded with blanks: three characters are kept.
        {"char utf8", {SQL_TEXT, 0, 0, 12, 4}, "Дa          ", "\"Дa \"", "str"},
        {"char unicode_fss", {SQL_TEXT, 0, 0, 9, 3}, "ab       ", "\"ab \"", "str"},
        {"char octets", {SQL_TEXT, 0, 0, 2, 1}, "ok", "null", "bytes"},
        {"varchar none, no UTF-8", {SQL_VARYING, 0, 0, 4, 0}, varying("\xff"), "null", "bytes"},
        {"null type", {SQL_NULL, 0}, "", "null", "NoneType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both zoned values carry the UTC time and an offset in minutes, but they come out
        // differently. The timestamp stays at 10:00 UTC, while the time is moved to its zone:
        // 10:00 less 600 minutes is 00:00.
        const Read read = read_one(c.format, c.bytes);
        // JSON has no form for an infinite number, so a DECFLOAT that is infinite or too large for
        // a decimal is written as null.
        EXPECT_EQ(read.json, c.json);
        // Several cases give null as their JSON, so it is the type that tells them apart: bytes, a
        // float without a finite value, or a column that holds nothing.
        EXPECT_EQ(read.type, c.type);
    }
    // Two types that Firebird knows but this reader does not take, and a code that no type has.
    // The bytes are a null pointer, so the type must be refused before anything is read.
    for (unsigned type : {unsigned{SQL_ARRAY}, unsigned{SQL_QUAD}, 999u}) {
        SCOPED_TRACE(type);
        data::BatchBuilder builder({"v"});
        EXPECT_THROW(fb::append_value(builder.column(0), {type, 0}, nullptr), data::DataError);
    }
    // A known code is labelled by its name even when its values cannot be read; an unknown one
    // falls back to its number.
    EXPECT_EQ(fb::type_label({SQL_ARRAY}), "ARRAY");
    EXPECT_EQ(fb::type_label({999}), "SQL type 999");
}

}  // namespace
}  // namespace vexa::sqlengines

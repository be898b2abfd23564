// The PostgreSQL engine without a server: its option form, the connect keywords its options and
// credential give, its catalogue SQL and the values its decoders read.
#include "sqlengines/postgres.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/common.hpp"
#include "sqlengines/engine_checks.hpp"
#include "sqlengines/pg_values.hpp"
#include "support/connection_env.hpp"
#include "util/known_error.hpp"
#include "util/record.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// The form is compared as JSON, so names, texts, nulls and defaults are checked together in the
// order of the list. The choices of ssl_mode are compared as an ordered object too, so moving one
// choice also fails the test.
TEST(PostgresForm, OptionsInOrderWithTheirFields) {
    const Json form = util::to_json(postgres_options());
    const Json expected = Json::parse(R"([
      {"name":"host","display_name":"Сервер","doc":"Сетевое имя сервера или ip адрес","value_type":"str","options":null,"call":null,"call_params":null,"required":true,"user_write":true,"hide_value":false,"hidden":false,"default_value":null},
      {"name":"port","display_name":"Порт","doc":"Номер порта","value_type":"int","options":null,"call":null,"call_params":null,"required":true,"user_write":true,"hide_value":false,"hidden":false,"default_value":5432},
      {"name":"database","display_name":"База данных","doc":null,"value_type":"str","options":null,"call":"/connection/update_custom_option","call_params":["host","port"],"required":false,"user_write":true,"hide_value":false,"hidden":false,"default_value":null},
      {"name":"db_schema","display_name":"Схема базы данных","doc":null,"value_type":"str","options":null,"call":"/connection/update_custom_option","call_params":["host","port","database"],"required":false,"user_write":true,"hide_value":false,"hidden":false,"default_value":"public"},
      {"name":"ssl_mode","display_name":"Режим поддержки SSL","doc":null,"value_type":"choice","options":{"disable":"Отключить","allow":"Разрешить SSL","prefer":"Предпочитать SSL и проверять через CA при наличии","require":"Только SSL и проверять через CA при наличии","verify-ca":"Только SSL c обязательной проверкой через CA","verify-full":"Только SSL c обязательной проверкой через CA и проверкой имени"},"call":null,"call_params":null,"required":false,"user_write":true,"hide_value":false,"hidden":false,"default_value":"disable"},
      {"name":"ssl_cert","display_name":"Файл клиентского сертификата","doc":null,"value_type":"file_path","options":null,"call":null,"call_params":null,"required":false,"user_write":true,"hide_value":false,"hidden":false,"default_value":null},
      {"name":"ssl_key","display_name":"Файл приватного ключа для клиентского сертификата","doc":"Поддерживаются только незашифрованные файлы","value_type":"file_path","options":null,"call":null,"call_params":null,"required":false,"user_write":true,"hide_value":false,"hidden":false,"default_value":null},
      {"name":"ssl_ca_cert","display_name":"Файл корневого сертификата (CA) сервера","doc":null,"value_type":"file_path","options":null,"call":null,"call_params":null,"required":false,"user_write":true,"hide_value":false,"hidden":false,"default_value":null}
    ])");
    // An assertion rather than an expectation: with lists of different length the loop below would
    // index past the end of the shorter one.
    ASSERT_EQ(form.size(), expected.size());
    for (std::size_t i = 0; i < form.size(); ++i) {
        // The walk goes over the expected fields, so a wrong value is reported by option and field
        // name. A field that the form has beyond the expected ones does not fail the test.
        for (const auto& [field, value] : expected[i].items()) {
            EXPECT_EQ(form[i][field], value) << expected[i]["name"] << "." << field;
        }
    }
}

// Changes one list, then reads a second list and the shared presets. If postgres_options handed
// out shared objects, a default changed to 1 for one caller would appear in the next form.
TEST(PostgresForm, EachCallIsANewListAndThePresetsStayUntouched) {
    auto first = postgres_options();
    models::change_option(first, "port", &models::UserOption::default_value,
                          models::OptionDefault(std::int64_t{1}));
    models::change_option(first, "ssl_mode", &models::UserOption::display_name, std::string("x"));
    const auto second = postgres_options();
    // Index 1 is the port and index 4 the SSL mode, by the order that the first test fixes.
    // Inserting an option before them means changing these indexes.
    EXPECT_EQ(std::get<std::int64_t>(*second[1].default_value), 5432);
    EXPECT_EQ(second[4].display_name, "Режим поддержки SSL");
    // The presets have no default and no call of their own. The 5432, the "public" and the pick
    // list are put on copies while the PostgreSQL list is built, so other engines can start from
    // the same presets.
    EXPECT_FALSE(models::port_option().default_value);
    EXPECT_FALSE(models::db_schema_option().default_value);
    EXPECT_FALSE(models::database_option().call);
}

TEST(PostgresForm, EngineClass) {
    // The key options are not the same set as the form: root_path and path_pattern are in the key
    // list without being in the form, while the three SSL file options are in the form and stay
    // out of the key list.
    test::expect_engine_class(postgres_engine_class(),
                              {.class_name = "EngineConnectionPostgres",
                               .name = "postgres",
                               .display_name = "PostgreSQL",
                               .icon_file = "postgresql.svg",
                               .dialect = "postgres",
                               .kind = models::ConnectionKind::sql,
                               .valid_auth = {"basic"},
                               .key_options = {"host", "port", "database", "db_schema", "root_path",
                                               "path_pattern", "ssl_mode"}});
}

class PostgresEngine : public test::ConnectionTest {
  protected:
    // Builds the engine from the class description and casts it to the concrete type, so that
    // tests can call its own methods. Building does not connect. Without a second argument the
    // engine has no credential, which is enough for the tests of keys and SQL text.
    static std::shared_ptr<EngineConnectionPostgres> engine(const Json& options,
                                                            core::AuthItem auth = std::nullopt) {
        return test::build_engine<EngineConnectionPostgres>(postgres_engine_class(), options,
                                                            std::move(auth));
    }
};

// The keywords are compared as a list of pairs, so their order counts as well as their values:
// host, dbname, user, password, port, the SSL keywords, then the timeout. An option without a
// value leaves its pair out instead of sending an empty one.
TEST_F(PostgresEngine, ConnectKeywordsFollowTheOptions) {
    struct Case {
        const char* name;
        Json options;
        std::vector<std::pair<std::string, std::string>> keywords;
    };
    // Taken from the engine's constant, so a changed timeout needs no change in the cases.
    const std::string timeout = std::to_string(k_postgres_connect_timeout);
    // A missing ssl_mode and a null one differ: missing takes the form's default and sends
    // sslmode=disable, while null drops sslmode and with it the file keywords, even though
    // ssl_cert is set. An empty file path still counts as a value and is sent as sslcert="". The
    // port "5433" is passed on, but "abc" gives no port keyword at all. Text such as "x host=evil
    // port=1" stays inside the dbname pair and adds no host or port of its own.
    const std::vector<Case> cases = {
        {"defaults: sslmode disable, no files",
         {{"host", "db.local"}, {"database", "sales"}},
         {{"host", "db.local"},
          {"dbname", "sales"},
          {"user", "ivan"},
          {"password", "pw"},
          {"port", "5432"},
          {"sslmode", "disable"},
          {"connect_timeout", timeout}}},
        {"ssl_mode given without a value: no SSL keyword",
         {{"host", "h"}, {"ssl_mode", nullptr}, {"ssl_cert", "/c.pem"}},
         {{"host", "h"},
          {"user", "ivan"},
          {"password", "pw"},
          {"port", "5432"},
          {"connect_timeout", timeout}}},
        {"verify-full with only the CA",
         {{"host", "h"}, {"ssl_mode", "verify-full"}, {"ssl_ca_cert", "/ca.pem"}},
         {{"host", "h"},
          {"user", "ivan"},
          {"password", "pw"},
          {"port", "5432"},
          {"sslmode", "verify-full"},
          {"sslrootcert", "/ca.pem"},
          {"connect_timeout", timeout}}},
        {"an empty file option is sent",
         {{"host", "h"}, {"ssl_mode", "require"}, {"ssl_cert", ""}, {"ssl_key", "/k"}},
         {{"host", "h"},
          {"user", "ivan"},
          {"password", "pw"},
          {"port", "5432"},
          {"sslmode", "require"},
          {"sslcert", ""},
          {"sslkey", "/k"},
          {"connect_timeout", timeout}}},
        {"a port as text",
         {{"host", "h"}, {"port", "5433"}},
         {{"host", "h"},
          {"user", "ivan"},
          {"password", "pw"},
          {"port", "5433"},
          {"sslmode", "disable"},
          {"connect_timeout", timeout}}},
        {"a port that is no number is dropped",
         {{"host", "h"}, {"port", "abc"}},
         {{"host", "h"},
          {"user", "ivan"},
          {"password", "pw"},
          {"sslmode", "disable"},
          {"connect_timeout", timeout}}},
        {"a database holding keywords stays one value",
         {{"host", "h"}, {"database", "x host=evil port=1"}},
         {{"host", "h"},
          {"dbname", "x host=evil port=1"},
          {"user", "ivan"},
          {"password", "pw"},
          {"port", "5432"},
          {"sslmode", "disable"},
          {"connect_timeout", timeout}}},
    };
    for (const Case& c : cases) {
        // The login goes through basic_login on the engine's stored credential, so the case also
        // covers the way from the credential to the user and password keywords.
        auto conn = engine(c.options, test::login_item("ivan", "pw"));
        EXPECT_EQ(conn->connect_keywords(basic_login(conn->auth())), c.keywords) << c.name;
    }
    // The accessors work without a credential. The text "5433" is read as the number 5433, the
    // schema falls back to the form's default, and a database that was not given stays absent.
    auto typed = engine({{"host", "h"}, {"port", "5433"}});
    EXPECT_EQ(typed->port(), 5433);
    EXPECT_EQ(typed->db_schema(), "public");
    EXPECT_FALSE(typed->database());
}

// The engine has no credential, so open must fail on the login before it uses the network. If the
// order were turned round, a different exception type would leave the try block and fail the test.
TEST_F(PostgresEngine, OtherCredentialKindsAreRefusedBeforeConnecting) {
    // Port 1 refuses at once: a connect attempt would give libpq's error instead.
    auto conn = engine({{"host", "127.0.0.1"}, {"port", 1}});
    try {
        conn->open();
        FAIL() << "opened";
    } catch (const util::KnownError& error) {
        EXPECT_EQ(error.message(), "Authentication type not supported");
        EXPECT_EQ(error.status_code(), 400);
    }
    // A refused open leaves no half-made connection behind, which is what lets close be called
    // afterwards without effect.
    EXPECT_FALSE(conn->connection());
    conn->close();  // never opened: nothing happens
    // The same refusal is thrown by open but returned by execute_query. There it is text in the
    // report with two prefixes, one for the run and one for the connect step, and callers have to
    // look at report.error.
    core::Reporter report = conn->execute_query("SELECT 1");
    EXPECT_EQ(report.error,
              "Unexpected exception in code: Connect to database error: Authentication type not "
              "supported");
}

// Engines with equal keys count as the same connection, so whatever is left out of the key cannot
// tell two of them apart. Changing the mode from the default to "require" gives a new key; adding
// a private key file to the same options does not.
TEST_F(PostgresEngine, SslModeIsPartOfTheKeyTheFilesAreNot) {
    const Json base = {{"host", "h"}, {"database", "d"}};
    Json other_mode = base;
    other_mode["ssl_mode"] = "require";
    Json other_key = base;
    other_key["ssl_key"] = "/other.key";
    EXPECT_NE(engine(base)->key(), engine(other_mode)->key());
    EXPECT_EQ(engine(base)->key(), engine(other_key)->key());
}

TEST_F(PostgresEngine, CatalogueTexts) {
    // The quote in the schema name shows the escaping in every query below: O'Brien must become
    // 'O''Brien', otherwise the literal would end after the O. None of these texts needs an open
    // connection.
    auto conn = engine({{"host", "h"}, {"db_schema", "O'Brien"}});
    // The flag picks the source of the list: false reads pg_catalog and true reads
    // information_schema. Both give the name column the same alias, so the code reading the rows
    // need not know which was used.
    EXPECT_EQ(conn->tables_query(false),
              "SELECT DISTINCT tablename as table_name FROM pg_catalog.pg_tables WHERE "
              "schemaname ='O''Brien' ORDER BY 1");
    EXPECT_EQ(conn->tables_query(true),
              "SELECT DISTINCT table_name FROM information_schema.tables WHERE "
              "table_schema='O''Brien' AND table_type = 'BASE TABLE' ORDER BY 1");
    EXPECT_EQ(conn->views_query(false),
              "SELECT DISTINCT viewname as view_name FROM pg_catalog.pg_views WHERE schemaname "
              "='O''Brien' ORDER BY 1");
    EXPECT_EQ(conn->views_query(true),
              "SELECT DISTINCT table_name as view_name FROM information_schema.views WHERE "
              "table_schema='O''Brien' ORDER BY 1");
    EXPECT_EQ(conn->admin_level_query(),
              "SELECT DISTINCT table_name FROM information_schema.tables WHERE table_schema "
              "='O''Brien' ORDER BY 1");
    // The table name is escaped like the schema: it's becomes 'it''s'. With the flag set, the
    // exact type "view" selects the query without a table alias.
    EXPECT_EQ(conn->fields_query(true, "it's", "view"),
              "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema "
              "='O''Brien' AND table_name ='it''s' ORDER BY ordinal_position ASC");
    const std::string with_alias =
        "SELECT cn.column_name AS column_name, cn.data_type AS data_type FROM "
        "information_schema.columns AS cn WHERE cn.table_schema ='O''Brien' AND cn.table_name "
        "='t' ORDER BY ordinal_position ASC";
    // The type is compared with regard to case, so "View" does not count as a view and gets the
    // aliased query, just as "table" does.
    EXPECT_EQ(conn->fields_query(true, "t", "View"), with_alias);
    EXPECT_EQ(conn->fields_query(true, "t", "table"), with_alias);
    // With the flag off the type makes no difference: views and tables share one catalogue query,
    // which has no ORDER BY.
    const std::string catalog = conn->fields_query(false, "t", "view");
    EXPECT_EQ(catalog, conn->fields_query(false, "t", "table"));
    EXPECT_THAT(catalog, HasSubstr("WHERE c.relname='t' AND a.attnum > 0 AND n.nspname "
                                   "='O''Brien' AND c.reltype <> 0"));
    EXPECT_THAT(catalog, ::testing::Not(HasSubstr("ORDER BY")));
    // A schema given as null reads as the default schema.
    EXPECT_THAT(engine({{"host", "h"}, {"db_schema", nullptr}})->tables_query(false),
                HasSubstr("schemaname ='public'"));
}

TEST_F(PostgresEngine, OnlyTheTwoPickListsConnect) {
    // A credential is given so that the login check passes and the pick list gets as far as
    // connecting. Port 1 then turns a connect attempt into an OperationalError, which shows
    // whether one was made.
    auto conn = engine({{"host", "127.0.0.1"}, {"port", 1}}, test::login_item("u", "p"));
    // Options without a pick list answer nothing and return before any connect. If they connected
    // first, these two lines would throw like the one for "database".
    EXPECT_FALSE(conn->update_custom_option("host"));
    EXPECT_FALSE(conn->update_custom_option("ssl_mode"));
    EXPECT_THROW((void)conn->update_custom_option("database"), pg::OperationalError);
}

// ---- decoders ----

std::string be_bytes(std::uint64_t v, int size) {
    std::string out;
    // The highest byte goes first, as in PostgreSQL's binary format: 5000 in two bytes becomes
    // 0x13 0x88. Zero bytes are kept, since the string grows by push_back and not from a C string.
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

// Builds a binary numeric: four 16-bit fields (group count, weight, sign, display scale), then the
// groups, each holding four decimal digits. The first group counts 10000 to the power of the
// weight and every following one a power less. So weight 0 with groups 1 and 5000 is 1 +
// 5000/10000, and scale 2 makes it 1.50.
std::string numeric(std::int16_t weight, std::uint16_t sign, std::uint16_t dscale,
                    std::vector<std::int16_t> digits) {
    // The count is taken from the list, so a case cannot disagree with its own groups. A negative
    // weight is written in two's complement: -1 becomes 0xFF 0xFF.
    std::string out = be_bytes(digits.size(), 2) + be_bytes(static_cast<std::uint16_t>(weight), 2) +
                      be_bytes(sign, 2) + be_bytes(dscale, 2);
    for (auto d : digits) out += be_bytes(static_cast<std::uint16_t>(d), 2);
    return out;
}

TEST(PgValues, NumericBinaryAndTextAgree) {
    using pg::Format;
    struct Case {
        std::string binary;
        std::string text;
        data::Value expected;
    };
    // The scale decides how many digits are kept: group 12 at weight -1 is 0.0012, and scale 5
    // turns it into 120 with five fraction digits, so the trailing zero survives. For -123456 the
    // groups give 12 * 10000 + 3456 and sign 0x4000 negates it. NaN and infinity have no decimal
    // form and become null.
    const std::vector<Case> cases = {
        {numeric(0, 0, 2, {1, 5000}), "1.50", data::Value(data::Decimal{150, 2})},
        {numeric(1, 0x4000, 0, {12, 3456}), "-123456", data::Value(data::Decimal{-123456, 0})},
        {numeric(-1, 0, 5, {12}), "0.00120", data::Value(data::Decimal{120, 5})},
        {numeric(0, 0, 0, {}), "0", data::Value(data::Decimal{0, 0})},
        {numeric(0, 0xC000, 0, {}), "NaN", data::Value()},
        {numeric(0, 0xD000, 0, {}), "Infinity", data::Value()},
        {numeric(2, 0, 0, {1, 0, 0}), "100000000", data::Value(data::Decimal{100000000, 0})},
    };
    // Both wire formats must give the same value, so a result does not depend on the format in
    // which the server sent it.
    for (const Case& c : cases) {
        EXPECT_EQ(pg::decode_value(1700, Format::binary, c.binary), c.expected) << c.text;
        EXPECT_EQ(pg::decode_value(1700, Format::text, c.text), c.expected) << c.text;
    }
    // Wider than 38 digits: the nearest float.
    const std::string wide = "1" + std::string(40, '0');
    // A one with 40 zeros has 41 digits. In binary it is a single group: 1 at weight 10 is 10000
    // to the 10th power, the same 1e40.
    EXPECT_EQ(pg::decode_value(1700, Format::text, wide), data::Value(1e40));
    EXPECT_EQ(pg::decode_value(1700, Format::binary, numeric(10, 0, 0, {1})), data::Value(1e40));
    // 38 digits, the widest that stays exact, and one more digit.
    const std::vector<std::int16_t> groups = {99,   9999, 9999, 9999, 9999,
                                              9999, 9999, 9999, 9999, 9999};
    const std::string digits38(38, '9');
    data::Int128 all_nines = 0;
    // Built digit by digit because C++ has no literal of this width. Thirty-eight nines still fit
    // a signed 128-bit integer.
    for (char c : digits38) all_nines = all_nines * 10 + (c - '0');
    EXPECT_EQ(pg::decode_value(1700, Format::binary, numeric(9, 0, 0, groups)),
              data::Value(data::Decimal{all_nines, 0}));
    EXPECT_EQ(pg::decode_value(1700, Format::text, digits38),
              data::Value(data::Decimal{all_nines, 0}));
    auto wider = groups;
    // The groups held 2 + 9 * 4 = 38 digits. With 999 in front there are 39, so the value has to
    // come back as a double.
    wider[0] = 999;
    EXPECT_TRUE(pg::decode_value(1700, Format::binary, numeric(9, 0, 0, wider)).get_if<double>());
    // 37 fraction digits: the last group holds one of them and three zeros below the scale.
    const std::string fraction = "1234567890123456789012345678901234567";
    data::Int128 fraction_value = 0;
    for (char c : fraction) fraction_value = fraction_value * 10 + (c - '0');
    // Ten groups carry 40 digits, but the scale is 37. The decoder has to drop the last three
    // zeros of 7000 before it judges the width, otherwise an exact value would turn into a float.
    EXPECT_EQ(pg::decode_value(
                  1700, Format::binary,
                  numeric(-1, 0, 37, {1234, 5678, 9012, 3456, 7890, 1234, 5678, 9012, 3456, 7000})),
              data::Value(data::Decimal{fraction_value, 37}));
    EXPECT_EQ(pg::decode_value(1700, Format::text, "0." + fraction),
              data::Value(data::Decimal{fraction_value, 37}));
}

TEST(PgValues, TextForms) {
    using pg::Format;
    // A year counts as 365 days and a month as 30, so the day part is 365 + 60 + 3 = 428. The time
    // part is 14706.5 seconds in microseconds.
    EXPECT_EQ(pg::decode_value(1186, Format::text, "P1Y2M3DT4H5M6.5S"),
              data::Value(data::Interval{0, 365 + 60 + 3,
                                         (4 * 3600 + 5 * 60 + 6) * 1'000'000LL + 500'000}));
    // The time part is kept non-negative: minus one second is stored as minus one day plus 86399
    // seconds.
    EXPECT_EQ(pg::decode_value(1186, Format::text, "PT-1S"),
              data::Value(data::Interval{0, -1, 86'399'000'000LL}));
    // The offset is taken off the value: 10:00 at +03 is 07:00 in UTC.
    EXPECT_EQ(
        pg::decode_value(1184, Format::text, "2024-01-05 10:00:00+03"),
        data::Value(util::DateTime{util::DateTime::from_parts(util::Date::from_civil(2024, 1, 5),
                                                              util::Time::from_civil(7, 0, 0))
                                       .micros,
                                   0}));
    // An infinite date is mapped to the last day of year 9999, while a date before our era has no
    // replacement and raises DataError.
    EXPECT_EQ(pg::decode_value(1082, Format::text, "infinity"),
              data::Value(util::Date::from_civil(9999, 12, 31)));
    EXPECT_THROW((void)pg::decode_value(1082, Format::text, "0044-03-15 BC"), pg::DataError);
    // The length is given because the first byte is zero; without it the expected string would be
    // empty.
    EXPECT_EQ(pg::decode_value(17, Format::text, "\\x00ff"),
              data::Value(data::Bytes{std::string("\0\xff", 2)}));
    // The bounds in front of the array only give index ranges and are dropped. Inner braces become
    // nested lists, and a bare NULL becomes an empty value.
    EXPECT_EQ(pg::decode_value(1007, Format::text, "[0:1]={{1,NULL},{3,4}}"),
              data::Value(data::List{{data::Value(data::List{{data::Value(1), data::Value()}}),
                                      data::Value(data::List{{data::Value(3), data::Value(4)}})}}));
    // Quotes decide between null and text: NULL is a null, "NULL" is a four-letter string. Inside
    // quotes a backslash makes the next quote part of the text.
    EXPECT_EQ(pg::decode_value(1009, Format::text, R"({"a b","c\"d",NULL,"NULL"})"),
              data::Value(data::List{
                  {data::Value("a b"), data::Value("c\"d"), data::Value(), data::Value("NULL")}}));
    // An array without its closing brace is an error, not a shorter list.
    EXPECT_THROW((void)pg::decode_value(1007, Format::text, "{1,2"), pg::DataError);
}

}  // namespace
}  // namespace vexa::sqlengines

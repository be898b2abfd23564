/*
 * Turns the connection options into a login for the native ClickHouse protocol and writes the
 * catalogue queries for tables, views and columns. The constructor splits the host option into a
 * bare host name and a TLS flag; login() joins them with port, credential and database, and open()
 * connects with the result. The catalogue queries need no session to be built, only the database
 * option. The last functions describe the engine and its option form to the registry.
 */
#include "sqlengines/clickhouse.hpp"

// Must be defined before pcre2.h is included: it makes the plain pcre2_ names stand for the
// functions that work on 8-bit text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <utility>

#include "ch_native/driver.hpp"
#include "core/engine_registry.hpp"
#include "sql/quoting.hpp"
#include "util/c_handle.hpp"
#include "util/error.hpp"

namespace vexa::sqlengines {

namespace {

constexpr std::uint16_t k_default_port = 9000;
constexpr std::uint16_t k_default_secure_port = 9440;

using Pattern = util::CHandle<pcre2_code*, pcre2_code_free>;
using MatchData = util::CHandle<pcre2_match_data*, pcre2_match_data_free>;

std::string literal(std::string_view text) {
    return sql::string_literal(sql::Dialect::clickhouse, text);
}

// The host option, one record for every form.
const models::UserOption& url_option() {
    // Built on the first call and kept for the whole run; each option list gets its own copy.
    static const models::UserOption record = [] {
        models::UserOption o;
        o.name = "host";
        o.display_name = "Строка подключения или имя сервера";
        o.doc = "можно использовать полный URL, например https://play.clickhouse.com";
        o.value_type = models::OptionValueType::str_;
        o.required = true;
        return o;
    }();
    return record;
}

}  // namespace

// The prefix is compiled as a pattern, so its special characters have their regular expression
// meaning: "https?://" fits both schemes. Anchoring stops a match further on in the text, and text
// that is not valid UTF-8 is allowed.
std::string remove_prefix(std::string_view text, std::string_view prefix) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const Pattern code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(prefix.data()), prefix.size(),
                                     PCRE2_ANCHORED | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error,
                                     &offset, nullptr));
    if (!code) throw util::ValueError("bad pattern: " + std::string(prefix));
    const MatchData match(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!match) throw std::bad_alloc();
    // A negative result means no match or a failed match; both give the text back unchanged.
    if (pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                    match.get(), nullptr) < 0) {
        return std::string(text);
    }
    return std::string(text.substr(pcre2_get_ovector_pointer(match.get())[1]));
}

EngineConnectionCH::EngineConnectionCH(std::shared_ptr<const core::EngineClass> engine,
                                       core::ConnectionSource params, core::AuthItem auth_item)
    : ServerConnection(std::move(engine), std::move(params), std::move(auth_item)) {
    // The class requires host, so construction has refused a connection without one.
    const std::string& host_text = host().value();
    is_secure_ = host_text.starts_with("https://");
    url_ = remove_prefix(host_text, "https?://");
}

ch_native::Login EngineConnectionCH::login() const {
    // Read first, so a credential of the wrong kind is reported before a bad port.
    BasicLogin credential = basic_login(auth());
    ch_native::Login login;
    login.endpoint.host = url_;
    login.endpoint.secure = is_secure_;
    // The default port follows the TLS flag, but a port given in the options replaces it in both
    // cases.
    login.endpoint.port = is_secure_ ? k_default_secure_port : k_default_port;
    if (const auto number = port()) {
        // The range must be checked before the cast to 16 bits, which would turn 70000 into 4464
        // without a word.
        if (*number < 0 || *number > 65535) {
            throw util::ValueError("port must be in 0..65535, not " + std::to_string(*number));
        }
        login.endpoint.port = static_cast<std::uint16_t>(*number);
    }
    login.endpoint.connect_timeout = std::chrono::seconds(k_clickhouse_connect_timeout);
    login.endpoint.io_timeout = std::chrono::seconds(k_clickhouse_read_timeout);
    // Without a user name the field keeps the value that Login gives it.
    if (credential.user_name) login.user = std::move(*credential.user_name);
    login.password = credential.password.value_or("");
    login.database = database();
    return login;
}

void EngineConnectionCH::open() {
    // Dropped before login() can throw, so a failed open() leaves no session instead of the old
    // one.
    connection_.reset();
    const ch_native::Login credentials = login();
    connection_ = ch_native::connect(credentials);
}

void EngineConnectionCH::close() {
    // The cast gives null when no session is held or when it is of another type, and then nothing
    // happens.
    if (auto* session = dynamic_cast<ch_native::ClickHouseConnection*>(connection_.get())) {
        session->close();
    }
}

std::string EngineConnectionCH::database_literal() const {
    return literal(database().value_or("None"));
}

std::string EngineConnectionCH::tables_query(bool) const {
    // This condition and the one in views_query() split the list in two by engine name. Only plain
    // views are excluded here, so a MaterializedView is listed as a table.
    return "SELECT DISTINCT name AS table_name FROM system.tables WHERE engine != 'View' AND "
           "database = " +
           database_literal();
}

std::string EngineConnectionCH::views_query(bool) const {
    return "SELECT DISTINCT name AS view_name FROM system.tables WHERE engine = 'View' AND "
           "database = " +
           database_literal();
}

std::string EngineConnectionCH::fields_query(bool, std::string_view table_name,
                                             std::string_view) const {
    return "SELECT name AS column_name, type AS data_type FROM system.columns WHERE table = " +
           literal(table_name) + " AND database = " + database_literal();
}

std::optional<models::UserOptionUpdate> EngineConnectionCH::update_custom_option(
    std::string_view name) {
    // Only the database has a pick-list; leaving here keeps the other options from running a
    // query.
    if (name != "database") return std::nullopt;
    models::UserOptionUpdate update;
    core::fill_option_from_query(*this, update, "SELECT name FROM system.databases");
    return update;
}

std::vector<models::UserOption> clickhouse_options() {
    std::vector<models::UserOption> options = {url_option(), models::port_option(),
                                               models::database_option()};
    using models::UserOption;
    models::change_option(options, "database", &UserOption::call,
                          std::string(k_update_option_call));
    // The pick-list call needs a server to ask, so these two options are sent with it.
    models::change_option(options, "database", &UserOption::call_params,
                          std::vector<std::string>{"host", "port"});
    return options;
}

core::EngineClass clickhouse_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionCH";
    engine.name = "clickhouse";
    engine.display_name = "ClickHouse";
    engine.icon_file = "clickhouse.svg";
    engine.dialect = "clickhouse";
    engine.valid_auth = {"basic"};
    engine.options = clickhouse_options;
    // The constructor reads the host without testing for it and relies on this entry.
    engine.required_options = {"host"};
    engine.factory = core::engine_factory<EngineConnectionCH>();
    return engine;
}

void register_clickhouse() { core::engine_registry().register_engine(clickhouse_engine_class()); }

}  // namespace vexa::sqlengines

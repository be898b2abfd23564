#pragma once
// What the server engines share: their login, which accepts only the credential kind "basic"
// and takes the user name and password from its decrypted content (checked before any network
// activity, so an engine object with another kind of credential never reaches its server); the
// start of their option form (server, port, database with its pick-list); the reading of their
// options' values (ServerConnection keeps host, port and database); and the catalogue texts over
// the standard information_schema views. The functions are stateless and thread-safe; an engine
// object is used by one thread at a time.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"
#include "core/engine_registry.hpp"
#include "models/common.hpp"
#include "util/known_error.hpp"
#include "util/record.hpp"

namespace vexa::sqlengines {

//! The user name and password of a basic credential item, each none when the content lacks it
//! (or holds it as null); libpq and the MySQL client then apply their own defaults.
struct BasicLogin {
    std::optional<std::string> user_name;
    std::optional<std::string> password;
};

//! The login of `auth` when it is an item of the kind "basic" (a content value that is no text
//! counts as missing). Throws util::KnownError "Authentication type not supported" (status
//! 400) for no item or an item of any other kind.
[[nodiscard]] BasicLogin basic_login(const core::AuthItem& auth);

//! The API route that fills an option's pick-list from the server.
inline constexpr std::string_view k_update_option_call = "/connection/update_custom_option";

//! A new list of the form's first options: host and port (required, the port's default
//! `default_port`), then database with the pick-list call, which needs host and port.
[[nodiscard]] std::vector<models::UserOption> server_options(std::int64_t default_port);

//! Appends the preset db_schema option with the pick-list call, which needs host, port and
//! database.
void add_schema_option(std::vector<models::UserOption>& options);

//! The query that fills one option's pick-list.
struct PickList {
    std::string_view option;
    std::string_view query;
};

//! The pick-list of option `name` from the first query of `queries` made for it (each value of
//! the first column mapped to itself); none, without connecting, when no query is made for it.
//! Throws what `conn`'s open() and the query throw.
[[nodiscard]] std::optional<models::UserOptionUpdate> fill_pick_list(
    core::Connection& conn, std::string_view name, std::initializer_list<PickList> queries);

//! An option's integer value; none when it is missing or no integer.
[[nodiscard]] std::optional<std::int64_t> option_int(const util::JsonObject& options,
                                                     std::string_view name);

//! The base of the server engines: the base's construction (options checked, defaults set),
//! then host and database as text and port as an integer from the checked options, each none
//! when its option is missing or null (or, for the port, no integer).
class ServerConnection : public core::Connection {
  public:
    ServerConnection(std::shared_ptr<const core::EngineClass> engine, core::ConnectionSource params,
                     core::AuthItem auth_item);

    [[nodiscard]] const std::optional<std::string>& host() const { return host_; }
    [[nodiscard]] std::optional<std::int64_t> port() const { return port_; }
    [[nodiscard]] const std::optional<std::string>& database() const { return database_; }

  private:
    std::optional<std::string> host_;
    std::optional<std::int64_t> port_;
    std::optional<std::string> database_;
};

// The listings over information_schema. `schema_sql` is the SQL text of the schema compared
// with (a literal, or a call such as DATABASE()), `table_literal` the table's name already
// written as a literal of the engine's dialect.

//! The distinct table names of the schema, with `condition` (" AND ...") added to the filter.
[[nodiscard]] std::string information_schema_tables(std::string_view schema_sql,
                                                    std::string_view condition = {});
//! The distinct view names of the schema, as view_name.
[[nodiscard]] std::string information_schema_views(std::string_view schema_sql);
//! column_name and data_type of a table in column order: one text for a `table_type` of exactly
//! "view", another (with the alias cn) for any other.
[[nodiscard]] std::string information_schema_fields(std::string_view schema_sql,
                                                    std::string_view table_literal,
                                                    std::string_view table_type);

}  // namespace vexa::sqlengines

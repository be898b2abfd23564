#pragma once
// The MySQL engine (registry name "mysql"): MySQL and MariaDB servers read over libmariadb
// (sqlengines/mysql_driver.hpp) with a basic credential. It adds to the base class a short
// option form (host, port, and the database with a pick-list filled by SHOW DATABASES), the
// login, and the catalogue SQL over information_schema; in MySQL the database is the schema, so
// the catalogue filters by the database. Row limits, the connection check and the streamed
// queries are the base's. Each open() logs in anew; nothing of a session outlives its request.
//
// Engine objects are made per request and used by one thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"
#include "models/common.hpp"
#include "sqlengines/mysql_driver.hpp"
#include "sqlengines/server_login.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

class EngineConnectionMySql : public ServerConnection {
  public:
    //! The server engines' construction (options checked, a missing port set to 3306, host,
    //! port and database kept).
    EngineConnectionMySql(std::shared_ptr<const core::EngineClass> engine,
                          core::ConnectionSource params, core::AuthItem auth_item = std::nullopt);

    //! Logs in with the basic credential's user name and password and keeps the new session as
    //! connection(), replacing (not closing) one held before. Throws util::KnownError
    //! "Authentication type not supported" for any other credential kind, before any network
    //! activity; MySqlError when the server is unreachable or refuses the login or database;
    //! util::ValueError for a port outside 0 to 65535. connection() is unchanged on failure.
    void open() override;
    //! Ends the session held (a cursor still reading keeps it until done); the closed
    //! connection stays in connection(). Nothing when never opened.
    void close() override;

    //! The listings of the database; `is_admin` is ignored. Without a database they list the
    //! session's current one (DATABASE()), which is none then, so they list nothing.
    [[nodiscard]] std::string tables_query(bool is_admin) const override;
    [[nodiscard]] std::string views_query(bool is_admin) const override;
    //! The columns and types of `table_name`: one text for a `table_type` of exactly "view",
    //! another (with the alias cn) for any other.
    [[nodiscard]] std::string fields_query(bool is_admin, std::string_view table_name,
                                           std::string_view table_type) const override;

    //! The pick-list of `database` from SHOW DATABASES (each name mapped to itself); none for any
    //! other option, without connecting. Throws what open() and the query throw.
    [[nodiscard]] std::optional<models::UserOptionUpdate> update_custom_option(
        std::string_view name) override;

  private:
    //! The database as an SQL text: its literal, or DATABASE() when there is none.
    [[nodiscard]] std::string database_sql() const;
};

//! The server engines' option form with the port's default 3306, a new list on each call.
[[nodiscard]] std::vector<models::UserOption> mysql_options();

//! The engine's class: "EngineConnectionMySql", name "mysql", display name "MySQL", icon
//! "mysql.svg", dialect "mysql", credential kind "basic".
[[nodiscard]] core::EngineClass mysql_engine_class();

//! Enters the engine in the engine registry (start-up).
void register_mysql();

}  // namespace vexa::sqlengines

#pragma once
// The Microsoft SQL Server engine (registry name "mssql"): SQL Server read over FreeTDS's db-lib
// (sqlengines/mssql_driver.hpp) with a basic credential. It adds to the base class its option
// form (server, port, database and schema with pick-lists from the server, the query and login
// time-outs, and a debug mode that makes FreeTDS write its log into the user folder), the login,
// and the catalogue SQL over INFORMATION_SCHEMA. Row limits (TOP), the connection check and the
// streamed queries are the base's. Each open() logs in anew; nothing of a session outlives its
// request.
//
// Engine objects are made per request and used by one thread at a time; the four option
// records of the engine's own are shared and never changed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"
#include "models/common.hpp"
#include "sqlengines/mssql_driver.hpp"
#include "sqlengines/server_login.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

//! The default of the FreeTDS debug flags.
inline constexpr std::string_view k_default_debug_flags = "0x608e";

class EngineConnectionMsSql : public ServerConnection {
  public:
    //! The server engines' construction (options checked, defaults filled: port 1433, db_schema
    //! "dbo", the time-outs, debug mode off), then db_schema as text.
    EngineConnectionMsSql(std::shared_ptr<const core::EngineClass> engine,
                          core::ConnectionSource params, core::AuthItem auth_item = std::nullopt);

    [[nodiscard]] const std::optional<std::string>& db_schema() const { return db_schema_; }

    //! The login of an open with `credential`: server, port, database, the time-outs of the
    //! options, and in debug mode the files in `debug_folder`. Throws util::KnownError (400)
    //! when debug mode is on and debug_flags is not a decimal or 0x hexadecimal integer.
    [[nodiscard]] MsSqlLogin connect_login(const BasicLogin& credential,
                                           const std::filesystem::path& debug_folder) const;

    //! Logs in with the basic credential and keeps the new session as connection(), replacing
    //! (not closing) one held before. Throws util::KnownError "Authentication type not
    //! supported" for any other credential kind, before anything is written or sent; the
    //! KnownError of connect_login; util::OSError when debug mode cannot write freetds.conf;
    //! MsSqlError when the server is unreachable, too slow or refuses. connection() is unchanged
    //! on failure.
    void open() override;
    //! Ends the session held (a cursor still reading keeps it until done). Nothing when never
    //! opened.
    void close() override;

    //! The listings of the database and schema; `is_admin` is ignored. Without a database or
    //! schema the session's current one (DB_NAME(), SCHEMA_NAME()) stands in its place.
    [[nodiscard]] std::string admin_level_query() const override;
    [[nodiscard]] std::string tables_query(bool is_admin) const override;
    [[nodiscard]] std::string views_query(bool is_admin) const override;
    //! The columns of a view (`table_type` exactly "view"), or of a table with is_primarykey.
    [[nodiscard]] std::string fields_query(bool is_admin, std::string_view table_name,
                                           std::string_view table_type) const override;

    //! The pick-lists of `database` (sys.databases) and `db_schema` (sys.schemas), each name
    //! mapped to itself; none for any other option, without connecting.
    [[nodiscard]] std::optional<models::UserOptionUpdate> update_custom_option(
        std::string_view name) override;

  private:
    [[nodiscard]] std::string database_sql() const;
    [[nodiscard]] std::string schema_sql() const;

    std::optional<std::string> db_schema_;
};

//! The option form: host, port (1433), database and db_schema ("dbo") with pick-lists, then the
//! shared records timeout, login_timeout, debug_mode and debug_flags; a new list on each call.
[[nodiscard]] std::vector<models::UserOption> mssql_options();

//! The engine's class: "EngineConnectionMsSql", name "mssql", display name "Microsoft SQL
//! Server", icon "mssql.svg", dialect "tsql", credential kind "basic".
[[nodiscard]] core::EngineClass mssql_engine_class();

//! Enters the engine in the engine registry (start-up).
void register_mssql();

}  // namespace vexa::sqlengines

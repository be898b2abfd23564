#pragma once
// The Oracle engine (registry name "oracle"): Oracle Database instances addressed by host, port
// and SID, read through the Oracle client library when the machine has one (sqlengines/oci.hpp),
// with a basic credential. It adds to the base class its option form (server, port 1521,
// database = the SID, schema with a pick-list of the database's users, the TCP connect
// time-out), the login, the probe query FROM DUAL and the catalogue SQL over the connecting
// user's own tables, views and columns. Row limits (FETCH FIRST), the connection check and the
// streamed queries are the base's. Each open() makes a new session.
//
// Engine objects are made per request and used by one thread at a time; the login_timeout record
// is shared and never changed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"
#include "models/common.hpp"
#include "sqlengines/oci.hpp"
#include "sqlengines/server_login.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

class EngineConnectionOracle : public ServerConnection {
  public:
    //! The server engines' construction (options checked, a missing port set to 1521 and a
    //! missing login_timeout to 20), then db_schema as text and login_timeout as an integer.
    EngineConnectionOracle(std::shared_ptr<const core::EngineClass> engine,
                           core::ConnectionSource params, core::AuthItem auth_item = std::nullopt);

    [[nodiscard]] const std::optional<std::string>& db_schema() const { return db_schema_; }
    [[nodiscard]] std::optional<std::int64_t> login_timeout() const { return login_timeout_; }

    //! The login of an open with `credential`: host, port, SID (the database option), user,
    //! password and the TCP connect time-out.
    [[nodiscard]] OracleLogin connect_login(const BasicLogin& credential) const;

    //! Logs in with the basic credential and keeps the new session as connection(), replacing
    //! (not closing) one held before. Throws util::KnownError "Authentication type not
    //! supported" for any other credential kind, before anything else; OracleError "Oracle
    //! client library not found (libclntsh)" when the machine has no client library, and the
    //! client's errors (unreachable, unknown SID, refused login).
    void open() override;
    //! Ends the session held (a cursor still reading keeps it until done). Nothing when never
    //! opened.
    void close() override;

    //! "SELECT 'Connection verified successfully!' FROM DUAL".
    [[nodiscard]] std::string check_query() const override;
    //! The connecting user's tables, views and a table's columns; the flags have no effect.
    [[nodiscard]] std::string tables_query(bool is_admin) const override;
    [[nodiscard]] std::string views_query(bool is_admin) const override;
    [[nodiscard]] std::string fields_query(bool is_admin, std::string_view table_name,
                                           std::string_view table_type) const override;

    //! The pick-list of db_schema: the database's user names in order; none for any other
    //! option, without connecting.
    [[nodiscard]] std::optional<models::UserOptionUpdate> update_custom_option(
        std::string_view name) override;

  private:
    std::optional<std::string> db_schema_;
    std::optional<std::int64_t> login_timeout_;
};

//! The option form: host, port (1521), database, db_schema (pick-list), login_timeout (20); a
//! new list on each call.
[[nodiscard]] std::vector<models::UserOption> oracle_options();

//! The engine's class: "EngineConnectionOracle", name "oracle", display name "Oracle
//! Database", icon "oracle.svg", dialect "oracle", credential kind "basic".
[[nodiscard]] core::EngineClass oracle_engine_class();

//! Enters the engine in the engine registry (start-up).
void register_oracle();

}  // namespace vexa::sqlengines

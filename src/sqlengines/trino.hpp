#pragma once
// The Trino engine (registry name "trino"): Trino coordinators read over the REST statement
// protocol (sqlengines/trino_client.hpp) with a basic credential. The option `database` names the
// Trino catalog and `db_schema` the schema; both have pick-lists (SHOW CATALOGS, SHOW SCHEMAS).
// The listings read information_schema of the catalog. Row limits, the connection check and the
// streamed queries are the base's. Each open() makes a new client session; nothing of it outlives
// its request.
//
// Engine objects are made per request and used by one thread at a time.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"
#include "models/common.hpp"
#include "sqlengines/server_login.hpp"
#include "sqlengines/trino_client.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

class EngineConnectionTrino : public ServerConnection {
  public:
    //! The server engines' construction (options checked, a missing port set to 8080), then
    //! db_schema as text.
    EngineConnectionTrino(std::shared_ptr<const core::EngineClass> engine,
                          core::ConnectionSource params, core::AuthItem auth_item = std::nullopt);

    [[nodiscard]] const std::optional<std::string>& db_schema() const { return db_schema_; }

    //! The client settings of an open with `credential`: host, port, catalog, schema, user, and
    //! the password only when it is a non-empty text.
    [[nodiscard]] TrinoLogin connect_login(const BasicLogin& credential) const;
    //! The connect parameters as the log shows them: host, port, catalog, schema, user, and
    //! "auth": "BasicAuthentication" when a password goes with them (never the password).
    [[nodiscard]] static nlohmann::ordered_json log_form(const TrinoLogin& login);

    //! Checks the credential (util::KnownError "Authentication type not supported" for any kind
    //! but "basic", before any network activity or log line), logs the connect parameters at
    //! debug level and keeps a new client session as connection(), replacing (not closing) one
    //! held before. Throws util::ValueError "cannot use authentication with HTTP" when a password
    //! is given and the port is not 443. Contacts nothing: the first statement does.
    void open() override;
    //! Drops the session held; a cursor still reading keeps what it needs. Nothing when never
    //! opened.
    void close() override;

    //! The listings of the schema in the catalog; `is_admin` and `table_type` are ignored.
    //! Without a catalog or schema, the session's current one (current_catalog,
    //! current_schema) stands in its place.
    [[nodiscard]] std::string tables_query(bool is_admin) const override;
    [[nodiscard]] std::string views_query(bool is_admin) const override;
    [[nodiscard]] std::string fields_query(bool is_admin, std::string_view table_name,
                                           std::string_view table_type) const override;

    //! The pick-lists of `database` (SHOW CATALOGS) and `db_schema` (SHOW SCHEMAS), each name
    //! mapped to itself; none for any other option, without connecting.
    [[nodiscard]] std::optional<models::UserOptionUpdate> update_custom_option(
        std::string_view name) override;

  private:
    [[nodiscard]] std::string catalog_sql() const;
    [[nodiscard]] std::string schema_sql() const;

    std::optional<std::string> db_schema_;
};

//! The option form: host, port (8080), database and db_schema with pick-lists; a new list on
//! each call.
[[nodiscard]] std::vector<models::UserOption> trino_options();

//! The engine's class: "EngineConnectionTrino", name "trino", display name "Trino", icon
//! "trino.svg", dialect "trino", credential kind "basic".
[[nodiscard]] core::EngineClass trino_engine_class();

//! Enters the engine in the engine registry (start-up).
void register_trino();

}  // namespace vexa::sqlengines

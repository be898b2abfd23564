#pragma once
// The PostgreSQL engine ("postgres"): its option form (server, port, database and schema with
// pick-lists from the server, four SSL options), the mapping of those options and of the basic
// credential onto libpq's connection keywords, and two families of catalogue SQL, one over the
// standard information_schema views (is_admin) and one over pg_catalog. Queries, the row limit
// and the result stream are the base class's; every open makes a new client connection
// (sqlengines/pg_driver.hpp).
//
// Engine objects are made per request and used by one thread at a time; the option records
// they share are constant.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connection.hpp"
#include "core/engine_registry.hpp"
#include "sqlengines/pg_driver.hpp"
#include "sqlengines/server_login.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

//! Seconds libpq waits for a server that does not answer before it gives up.
inline constexpr int k_postgres_connect_timeout = 15;

class EngineConnectionPostgres : public ServerConnection {
  public:
    //! The server engines' construction (options checked, defaults port 5432, db_schema
    //! "public", ssl_mode "disable"; host, port and database kept), then db_schema as text.
    EngineConnectionPostgres(std::shared_ptr<const core::EngineClass> engine,
                             core::ConnectionSource params, core::AuthItem auth_item);

    [[nodiscard]] const std::optional<std::string>& db_schema() const { return db_schema_; }

    //! sslmode, sslcert, sslkey and sslrootcert from the options ssl_mode, ssl_cert, ssl_key and
    //! ssl_ca_cert, each none when its option is missing or null; empty when ssl_mode is.
    [[nodiscard]] std::vector<std::pair<std::string, std::optional<std::string>>> get_ssl_params()
        const;
    //! The keywords of the connect call: host, dbname, user, password, port, the SSL keywords
    //! and connect_timeout; a keyword without a value is left out, so libpq's default applies.
    [[nodiscard]] pg::Keywords connect_keywords(const BasicLogin& login) const;

    //! Connects with the basic credential. Throws util::PathRefused when a certificate or key
    //! option names a private file of the service, util::KnownError "Authentication type not
    //! supported" for any other kind, before connecting, and pg::OperationalError when the
    //! server cannot be reached or refuses; connection() is then unchanged.
    void open() override;
    //! Lets go of the client connection; a result still being read keeps it until it is done.
    void close() override;

    [[nodiscard]] std::string admin_level_query() const override;
    [[nodiscard]] std::string tables_query(bool is_admin) const override;
    [[nodiscard]] std::string views_query(bool is_admin) const override;
    [[nodiscard]] std::string fields_query(bool is_admin, std::string_view table_name,
                                           std::string_view table_type) const override;
    //! The schemas of the form's database (db_schema) or the server's databases that are no
    //! templates (database), each mapped to itself; none for any other name, without
    //! connecting. Throws what open() and the query throw.
    [[nodiscard]] std::optional<models::UserOptionUpdate> update_custom_option(
        std::string_view name) override;

  private:
    //! The schema as an SQL literal; "public" when the option is null.
    [[nodiscard]] std::string schema_literal() const;

    std::optional<std::string> db_schema_;
};

//! The option form: host, port (5432), database and db_schema (pick-lists, "public"), ssl_mode
//! ("disable", six choices), ssl_cert, ssl_key, ssl_ca_cert; a new list on every call.
[[nodiscard]] std::vector<models::UserOption> postgres_options();

//! The engine's class: "EngineConnectionPostgres", registry name "postgres".
[[nodiscard]] core::EngineClass postgres_engine_class();

//! Registers the engine in `registry`.
void register_postgres(core::EngineRegistry& registry = core::engine_registry());

}  // namespace vexa::sqlengines

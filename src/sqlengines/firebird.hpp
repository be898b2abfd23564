#pragma once
// The Firebird and Red Database engines ("firebird", "red_db"): one implementation for the
// servers of the Firebird family, read over libfbclient (sqlengines/fb_driver.hpp) with a basic
// credential. It adds to the base class a form of two options (server and database, no port),
// the login, the verification statement and the catalogue SQL over RDB$RELATIONS and
// RDB$RELATION_FIELDS. Names come back as the server pads them. "firebird" names no dialect of
// the limit writer, so statements run exactly as written: no row limit is added.
//
// Each connection carries its own connection string ("host:database"), so engines on different
// threads never share a server setting. Engine objects are made per request and used by one
// thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"
#include "models/common.hpp"
#include "sqlengines/fb_driver.hpp"
#include "sqlengines/server_login.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

//! Seconds the engine waits to reach a server.
inline constexpr unsigned k_firebird_connect_timeout = 15;

class EngineConnectionFirebird : public ServerConnection {
  public:
    //! The base's construction (options checked: host and database kept, a port dropped).
    EngineConnectionFirebird(std::shared_ptr<const core::EngineClass> engine,
                             core::ConnectionSource params,
                             core::AuthItem auth_item = std::nullopt);

    //! What open() attaches with: the connection string of host and database, the basic
    //! credential's user name and password (none when missing), UTF8 as the session's character
    //! set and the engine's connect wait. Throws util::KnownError "Authentication type not
    //! supported" for any other kind of credential.
    [[nodiscard]] fb::Login login() const;
    //! Attaches and keeps the session as connection(). Throws what login() throws before any
    //! network activity, then fb::FirebirdError; connection() is unchanged on failure.
    void open() override;
    //! Detaches (a cursor still reading keeps the session until it is done). Nothing when never
    //! opened.
    void close() override;

    //! "SELECT * FROM RDB$DATABASE".
    [[nodiscard]] std::string check_query() const override;
    //! The user relations of type 0 (tables) or 1 (views); `is_admin` changes nothing.
    [[nodiscard]] std::string tables_query(bool is_admin) const override;
    [[nodiscard]] std::string views_query(bool is_admin) const override;
    //! Field names and type codes of `table_name`, by field name; `is_admin` and `table_type`
    //! change nothing.
    [[nodiscard]] std::string fields_query(bool is_admin, std::string_view table_name,
                                           std::string_view table_type) const override;
};

//! The option form: host and database, the shared presets unchanged; a new list on each call.
[[nodiscard]] std::vector<models::UserOption> firebird_options();

//! The engine classes: "EngineConnectionFirebird" ("firebird", "Firebird") and, derived from it,
//! "EngineConnectionRedDB" ("red_db", "Red Database"); icon "firebird.svg", dialect "firebird",
//! credential kind "basic".
[[nodiscard]] core::EngineClass firebird_engine_class();
[[nodiscard]] core::EngineClass red_db_engine_class();

//! Enters both engines in the engine registry, Firebird first (start-up).
void register_firebird();

}  // namespace vexa::sqlengines

#pragma once
// The Hive engine (registry name "hive"): HiveServer2 read over Thrift with a SASL PLAIN login
// (sqlengines/hive_driver.hpp) and a basic credential. It adds to the base class its option form
// (server, port 10000, database "default"), the login, and the catalogue statements SHOW TABLES,
// SHOW VIEWS and DESCRIBE with the names as quoted identifiers. Row limits (in the Hive dialect),
// the connection check and the streamed queries are the base's; the database option's pick-list
// call brings no update. Each open() opens a new session; nothing of it outlives its request.
//
// Engine objects are made per request and used by one thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"
#include "models/common.hpp"
#include "sqlengines/hive_driver.hpp"
#include "sqlengines/server_login.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

class EngineConnectionHive : public ServerConnection {
  public:
    //! The server engines' construction (options checked, a missing port set to 10000 and a
    //! missing database to "default").
    EngineConnectionHive(std::shared_ptr<const core::EngineClass> engine,
                         core::ConnectionSource params, core::AuthItem auth_item = std::nullopt);

    //! Opens a session with the basic credential's user name and password (PLAIN) and the
    //! database, and keeps it as connection(), replacing (not closing) one held before. Throws
    //! util::KnownError "Authentication type not supported" for any other credential kind,
    //! before any network activity; HiveError when the server is unreachable, silent or refuses.
    void open() override;
    //! Ends the session held (a cursor still reading keeps it until done). Nothing when never
    //! opened.
    void close() override;

    //! SHOW TABLES IN `database`; `is_admin` is ignored.
    [[nodiscard]] std::string tables_query(bool is_admin) const override;
    //! SHOW VIEWS IN `database`.
    [[nodiscard]] std::string views_query(bool is_admin) const override;
    //! DESCRIBE `database`.`table`; `table_type` is ignored.
    [[nodiscard]] std::string fields_query(bool is_admin, std::string_view table_name,
                                           std::string_view table_type) const override;

  private:
    [[nodiscard]] std::string quoted_database() const;
};

//! The option form: host, port (10000), database ("default", with the pick-list call); a new
//! list on each call.
[[nodiscard]] std::vector<models::UserOption> hive_options();

//! The engine's class: "EngineConnectionHive", name "hive", display name "Hive", icon
//! "hive.svg", dialect "hive", credential kind "basic".
[[nodiscard]] core::EngineClass hive_engine_class();

//! Enters the engine in the engine registry (start-up).
void register_hive();

}  // namespace vexa::sqlengines

#pragma once
// The ClickHouse engine ("clickhouse"): ClickHouse servers read over the native TCP protocol
// (ch_native/) with a basic credential. It adds to the base class its option form (the server as
// a name or a full URL, the port, and the database with a pick-list from system.databases),
// reading a URL as a host name and a TLS flag, the login, and the catalogue SQL over
// system.tables and system.columns. Row limits, the connection check and the streamed queries are
// the base's; each open() logs in anew.
//
// Engine objects are made per request and used by one thread at a time; the option record they
// share is constant.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ch_native/client.hpp"
#include "core/connection.hpp"
#include "models/common.hpp"
#include "sqlengines/server_login.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

//! Seconds the engine waits to reach a server and log in.
inline constexpr int k_clickhouse_connect_timeout = 15;
//! Seconds one read waits for the server once logged in. A long query does not reach it: the
//! server sends progress every 100 ms or so while it reads rows (ClickHouse's own client waits
//! as long).
inline constexpr int k_clickhouse_read_timeout = 300;

//! `text` without what the regular expression `prefix` matches at its start (case-sensitive);
//! unchanged when it does not match there.
[[nodiscard]] std::string remove_prefix(std::string_view text, std::string_view prefix);

class EngineConnectionCH : public ServerConnection {
  public:
    //! The base's construction, then the fields below from the checked options. Throws
    //! util::KeyError "host" when the options have no host.
    EngineConnectionCH(std::shared_ptr<const core::EngineClass> engine,
                       core::ConnectionSource params, core::AuthItem auth_item = std::nullopt);

    //! The host option begins with "https://".
    [[nodiscard]] bool is_secure() const { return is_secure_; }
    //! The host option without a leading "http://" or "https://".
    [[nodiscard]] const std::string& url() const { return url_; }

    //! What open() logs in with: the server at url() and the port (9000, or 9440 with TLS, when
    //! there is none), the basic credential's user name ("default" when it has none) and
    //! password ("" when it has none), the database when there is one, and the engine's time
    //! limits. Throws util::KnownError "Authentication type not supported" for any other kind
    //! of credential, and util::ValueError for a port outside 0 to 65535.
    [[nodiscard]] ch_native::Login login() const;
    //! Logs in and keeps the new session as connection(), replacing (not closing) one held before.
    //! Throws what login() throws before any network activity, then ch_native::NetworkError,
    //! ServerError or ProtocolError; connection() is none after a failure.
    void open() override;
    //! Ends the session held; the closed connection stays in connection(). Nothing when never
    //! opened.
    void close() override;

    //! The catalogue of the database: names written as ClickHouse literals; `is_admin` and
    //! `table_type` change nothing. Without a database they compare with the word None, and so
    //! list nothing.
    [[nodiscard]] std::string tables_query(bool is_admin) const override;
    [[nodiscard]] std::string views_query(bool is_admin) const override;
    [[nodiscard]] std::string fields_query(bool is_admin, std::string_view table_name,
                                           std::string_view table_type) const override;
    //! The pick-list of `database` from system.databases (each name mapped to itself); none for
    //! any other option, without connecting. Throws what open() and the query throw.
    [[nodiscard]] std::optional<models::UserOptionUpdate> update_custom_option(
        std::string_view name) override;

  private:
    //! The database as a ClickHouse literal ('None' without one).
    [[nodiscard]] std::string database_literal() const;

    bool is_secure_ = false;
    std::string url_;
};

//! The option form: host (a name or URL, required), port (required) and database (pick-list
//! call needing host and port); a new list on each call, the host record shared.
[[nodiscard]] std::vector<models::UserOption> clickhouse_options();

//! The engine's class: "EngineConnectionCH", name "clickhouse", display name "ClickHouse", icon
//! "clickhouse.svg", dialect "clickhouse", credential kind "basic".
[[nodiscard]] core::EngineClass clickhouse_engine_class();

//! Enters the engine in the engine registry (start-up).
void register_clickhouse();

}  // namespace vexa::sqlengines

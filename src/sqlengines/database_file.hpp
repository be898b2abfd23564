#pragma once
// What the engines over one database file on this machine (SQLite, DuckDB) share: the file's
// path from the option `database` and the schema from `db_schema`, both read at construction.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/connection.hpp"

namespace vexa::sqlengines {

class DatabaseFileConnection : public core::Connection {
  public:
    //! The base's construction, then `database` and `db_schema` from the checked options.
    DatabaseFileConnection(std::shared_ptr<const core::EngineClass> engine,
                           core::ConnectionSource params, core::AuthItem auth_item = std::nullopt)
        : Connection(std::move(engine), std::move(params), std::move(auth_item)),
          database_(option_text("database")),
          db_schema_(option_text("db_schema")) {}

    //! The option `database` as construction found it: the file's path; none when absent.
    [[nodiscard]] const std::optional<std::string>& database() const { return database_; }
    //! The option `db_schema` as construction found it; none when the options hold none.
    [[nodiscard]] const std::optional<std::string>& db_schema() const { return db_schema_; }

  private:
    std::optional<std::string> database_;
    std::optional<std::string> db_schema_;
};

}  // namespace vexa::sqlengines

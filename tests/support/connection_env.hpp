#pragma once
// A test's own installation for the connection framework: the credential store's (a debug
// log, a new state database with the credential tables and the default item) with the connection
// tables, plus helpers that store connections and settings sets the way the store does.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connection.hpp"
#include "core/engine_registry.hpp"
#include "support/credential_env.hpp"

namespace vexa::test {

class ConnectionTest : public CredentialTest {
  protected:
    void SetUp() override;
    //! CredentialTest::use(), then the connection tables as start-up makes them.
    static void use(const Installation& site);

    //! Adds a row to `connections` and answers its row id.
    static std::int64_t store_connection(const std::string& key, const std::string& engine,
                                         const nlohmann::ordered_json& custom_options);
    //! Adds a settings set with `params` and applies it to the connection `connection_id`,
    //! limited to `table_name` and `file_name` when given.
    static void apply_setting(std::int64_t connection_id, const nlohmann::ordered_json& params,
                              std::optional<std::string> table_name = std::nullopt,
                              std::optional<std::string> file_name = std::nullopt);
};

//! A ConnectionParams of `engine` with the option map `options` (an object, or null for none).
models::ConnectionParams connection_params(const std::string& engine,
                                           const nlohmann::ordered_json& options = nullptr);

//! Every row of a run's result, each as the JSON array the data writer makes of it; empty when
//! the run has no stream. Reads the rows (and so closes the engine).
std::vector<nlohmann::ordered_json> rows_of(models::Reporter& report);

//! Makes an engine object of `engine` from `params`.
std::shared_ptr<core::Connection> build(const core::EngineClass& engine,
                                        core::ConnectionSource params,
                                        core::AuthItem auth_item = std::nullopt);

}  // namespace vexa::test

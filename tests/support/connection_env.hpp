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
std::vector<nlohmann::ordered_json> rows_of(core::Reporter& report);
inline std::vector<nlohmann::ordered_json> rows_of(core::Reporter&& report) {
    return rows_of(report);
}

//! A value as the data answers write it (1, "a", null, "2024-01-05T10:00:00").
nlohmann::ordered_json json_of(const data::Value& value);
//! Each value as json_of writes it.
std::vector<nlohmann::ordered_json> json_values(const std::vector<data::Value>& values);
//! Each row as the JSON array of its values.
std::vector<nlohmann::ordered_json> json_rows(const core::Rows& rows);

//! The exact digits of a decimal value ("-12.50"); "" for a value of another kind.
std::string decimal_digits(const data::Value& value);

//! A credential item of the kind `auth_type` (key "temp") whose content holds `user_name` and
//! `password`.
models::AuthDataItem login_item(std::string user_name, std::string password,
                                std::string auth_type = "basic");

//! Makes an engine object of `engine` from `params` as the connection store does
//! (connection_store::build_instance: the credential item and the stored row's id resolved).
std::shared_ptr<core::Connection> build(const core::EngineClass& engine,
                                        core::ConnectionSource params,
                                        core::AuthItem auth_item = std::nullopt);

//! An engine object of `engine` with the option map `options` (connection_params under the
//! class's registry name), as the engine type `Engine`; null when the class makes another type.
template <class Engine>
std::shared_ptr<Engine> build_engine(const core::EngineClass& engine,
                                     const nlohmann::ordered_json& options,
                                     core::AuthItem auth_item = std::nullopt) {
    return std::dynamic_pointer_cast<Engine>(
        build(engine, connection_params(engine.name, options), std::move(auth_item)));
}

}  // namespace vexa::test

/*
 * Writes connection and settings rows straight into the state database, builds engine objects from
 * parameters, and turns their results into JSON that tests can compare. The fixture's methods work
 * on whichever database state_db() currently gives, so SetUp() or use() has to run before rows are
 * stored. A stored connection's row id is what apply_setting() needs to link a settings set to it.
 * On the reading side, rows_of() passes through json_rows() and json_values() down to json_of(),
 * which converts a single value.
 */
#include "support/connection_env.hpp"

#include "catalogue/connection_store.hpp"
#include "data/value.hpp"
#include "state_database.hpp"
#include "util/json_writer.hpp"
#include "util/record.hpp"

namespace vexa::test {

void ConnectionTest::SetUp() {
    // The base class opens the new state database, so it must run before the connection tables can
    // be added to it.
    CredentialTest::SetUp();
    catalogue::connection_store::init_tables();
}

void ConnectionTest::use(const Installation& site) {
    // Switching installations attaches another database, which needs its own connection tables.
    CredentialTest::use(site);
    catalogue::connection_store::init_tables();
}

// `key` serves as both name and connection key, and the options are stored as JSON text.
std::int64_t ConnectionTest::store_connection(const std::string& key, const std::string& engine,
                                              const nlohmann::ordered_json& custom_options) {
    return state_db()->add_record("connections",
                                  {{"name", key},
                                   {"connection_key", key},
                                   {"engine", engine},
                                   {"custom_options", util::dumps_python(custom_options)}},
                                  "connection_id");
}

void ConnectionTest::apply_setting(std::int64_t connection_id, const nlohmann::ordered_json& params,
                                   std::optional<std::string> table_name,
                                   std::optional<std::string> file_name) {
    // Counts across all tests of the process, so successive sets get the keys "setting1",
    // "setting2" and so on.
    static int counter = 0;
    const std::string key = "setting" + std::to_string(++counter);
    const std::int64_t setting_id = state_db()->add_record(
        "connection_settings",
        {{"setting_key", key}, {"name", key}, {"params", util::dumps_python(params)}},
        "setting_id");
    // An absent table or file name is stored as null, not as an empty string.
    state_db()->add_record(
        "connection_applied_settings",
        {{"connection_id", connection_id},
         {"setting_id", setting_id},
         {"table_name", table_name ? nlohmann::ordered_json(*table_name) : nullptr},
         {"file_name", file_name ? nlohmann::ordered_json(*file_name) : nullptr}});
}

models::ConnectionParams connection_params(const std::string& engine,
                                           const nlohmann::ordered_json& options) {
    nlohmann::ordered_json json = {{"engine", engine}};
    // Null options leave the member out altogether, so the parser sees it as missing rather than
    // null.
    if (!options.is_null()) json["custom_options"] = options;
    return util::from_json<models::ConnectionParams>(json);
}

std::shared_ptr<core::Connection> build(const core::EngineClass& engine,
                                        core::ConnectionSource params, core::AuthItem auth_item) {
    // The class is copied into shared ownership, so the caller's `engine` need not outlive the
    // connection.
    return catalogue::connection_store::build_instance(
        std::make_shared<const core::EngineClass>(engine), std::move(params), std::move(auth_item));
}

std::vector<nlohmann::ordered_json> rows_of(core::Reporter& report) {
    auto rows = report.plain_data();
    if (!rows) return {};
    return json_rows(*rows);
}

nlohmann::ordered_json json_of(const data::Value& value) {
    // Goes through the writer's text and parses it back, so a test compares what is really
    // written.
    util::JsonWriter writer;
    data::write_json(writer, value);
    return nlohmann::ordered_json::parse(writer.view());
}

std::vector<nlohmann::ordered_json> json_values(const std::vector<data::Value>& values) {
    std::vector<nlohmann::ordered_json> out;
    out.reserve(values.size());
    for (const auto& value : values) out.push_back(json_of(value));
    return out;
}

std::vector<nlohmann::ordered_json> json_rows(const core::Rows& rows) {
    std::vector<nlohmann::ordered_json> out;
    out.reserve(rows.size());
    // The vector becomes one JSON array: values 1 and null give [1,null].
    for (const auto& row : rows) out.emplace_back(json_values(row));
    return out;
}

std::string decimal_digits(const data::Value& value) {
    const auto* decimal = value.get_if<data::Decimal>();
    return decimal ? data::decimal_text(decimal->unscaled, decimal->scale) : "";
}

models::AuthDataItem login_item(std::string user_name, std::string password,
                                std::string auth_type) {
    models::AuthDataItem item;
    item.auth_type = std::move(auth_type);
    item.auth_key = "temp";
    item.content =
        util::JsonObject{{"user_name", std::move(user_name)}, {"password", std::move(password)}};
    return item;
}

}  // namespace vexa::test

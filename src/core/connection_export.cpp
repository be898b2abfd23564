// The connections interchange file: the entries of single connections (connection_store's
// export_ and import_items) and the document as a whole.
#include "core/connection_export.hpp"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "core/auth_base.hpp"
#include "core/connection_settings.hpp"
#include "core/connection_store.hpp"
#include "core/security.hpp"
#include "logger_conf.hpp"
#include "models/common.hpp"
#include "state_database.hpp"
#include "util/json_writer.hpp"

namespace vexa::core {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* k_no_password = "No password provided";

Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json();
}

}  // namespace

// ---- single connections ----

namespace connection_store {

std::optional<models::ConnectionParams> export_(const ConnectionRef& ref) {
    const std::optional<models::ConnectionItem> item = load(ref);
    if (!item) return std::nullopt;
    // The credential travels by its key: row ids mean nothing in another installation.
    Json record = util::to_json(*item);
    record.erase("auth_id");
    record["auth_key"] = optional_text(auth_base::get_key(item->auth_id));
    return util::from_json<models::ConnectionParams>(record);
}

util::OrderedMap<std::string> import_items(std::vector<models::ConnectionParams> data) {
    util::OrderedMap<std::string> answers;
    for (models::ConnectionParams& entry : data) {
        const std::optional<std::string> key = entry.connection_key;
        if (key && !key->empty() && get_id(key)) {
            answers.insert_or_assign(*key, std::string(k_already_exists));
            continue;
        }
        // A given key is kept; an entry without one is answered under the key it gets.
        answers.insert_or_assign(store_new(std::move(entry)), std::string(k_imported));
    }
    return answers;
}

}  // namespace connection_store

// ---- the document ----

namespace connection_export {

namespace {

std::optional<std::string> derived_or_default(const std::optional<std::string>& password,
                                              bool derive, unsigned iterations) {
    if (derive) return get_key(*password, security::salt(), iterations);
    return security::default_export_key();
}

std::vector<models::AuthDataParams> export_credentials(const std::optional<std::string>& password,
                                                       unsigned iterations) {
    // In the order of the connections that first name them.
    const std::vector<std::int64_t> ids = connection_store::credential_ids_in_use();
    std::vector<models::AuthDataParams> items;
    if (ids.empty()) return items;
    const std::optional<std::string> key = export_key(password, iterations);
    for (const std::int64_t id : ids) {
        std::optional<models::AuthDataParams> item;
        try {
            item = auth_base::export_(key.value_or(""), {.item_id = id});
        } catch (const std::invalid_argument&) {
            // Only an item with a secret needs the key; without any, refuse as an import does.
            if (!key) throw models::KnownError(k_no_password);
            throw;
        }
        if (item) items.push_back(std::move(*item));
    }
    return items;
}

// A stored row that cannot be read (options that are no JSON) is left out of the export and
// logged: it fails alone, and the others still travel.
void unreadable(std::string_view what, const Json& key, const std::exception& error) {
    error_log("The stored " + std::string(what) + " " + key.dump() +
              " cannot be exported: " + std::string(error.what()));
}

std::vector<models::ConnectionSettings> export_settings() {
    std::vector<models::ConnectionSettings> sets;
    for (const sqlite::Row& row : connection_settings::list_sets()) {
        try {
            const Json& params = row.at("params");
            Json record = {
                {"setting_key", row.at("setting_key")},
                {"name", row.at("name")},
                {"engine", row.at("engine")},
                {"custom_options",
                 params.is_string() ? Json::parse(params.get_ref<const std::string&>()) : Json()}};
            sets.push_back(util::from_json<models::ConnectionSettings>(record));
        } catch (const std::exception& error) {
            unreadable("setting", row.value("setting_key", Json()), error);
        }
    }
    return sets;
}

std::vector<models::ConnectionSettingLink> export_links() {
    std::vector<models::ConnectionSettingLink> links;
    for (const sqlite::Row& row : connection_settings::list_links()) {
        // An application whose connection or set is gone names nothing.
        if (row.at("connection_key").is_null() || row.at("setting_key").is_null()) continue;
        links.push_back(util::from_json<models::ConnectionSettingLink>(row));
    }
    return links;
}

// Adds or overwrites each set of the file; answers the row id of each by its key.
util::OrderedMap<std::int64_t> import_settings(const std::vector<models::ConnectionSettings>& sets,
                                               util::OrderedMap<std::string>& answers) {
    util::OrderedMap<std::int64_t> ids;
    for (const models::ConnectionSettings& set : sets) {
        const Json row = {
            {"setting_key", optional_text(set.setting_key)},
            {"name", optional_text(set.name)},
            {"engine", optional_text(set.engine)},
            {"params",
             util::dumps_python(set.custom_options ? util::to_json(*set.custom_options) : Json())}};
        const std::string key = set.setting_key.value_or("");
        const std::optional<std::int64_t> stored = connection_settings::get_id(set.setting_key);
        const std::int64_t id = connection_settings::put_set(row, stored);
        answers.insert_or_assign(key, stored ? "Overwritten" : "Added");
        ids.insert_or_assign(key, id);
    }
    return ids;
}

std::string import_link(const models::ConnectionSettingLink& link,
                        const util::OrderedMap<std::int64_t>& setting_ids) {
    // Only the sets of this document: a set stored before does not count.
    const auto setting = setting_ids.find(link.setting_key);
    if (setting == setting_ids.end()) return "No setting";
    const std::optional<std::int64_t> connection_id = connection_store::get_id(link.connection_key);
    if (!connection_id) return "No connection";
    const connection_settings::Scope scope{link.file_name, link.table_name};
    if (connection_settings::is_applied(*connection_id, setting->second, scope)) {
        return "already applied";
    }
    connection_settings::add_link(*connection_id, setting->second, scope);
    return "Added";
}

}  // namespace

std::optional<std::string> export_key(const std::optional<std::string>& password,
                                      unsigned iterations) {
    return derived_or_default(password, password.has_value(), iterations);
}

std::optional<std::string> import_key(const std::optional<std::string>& password,
                                      unsigned iterations) {
    return derived_or_default(password, password && !password->empty(), iterations);
}

std::vector<models::ConnectionParams> connection_export() {
    std::vector<models::ConnectionParams> entries;
    for (const std::int64_t id : connection_store::list_ids_except("vaz")) {
        try {
            auto entry = connection_store::export_({.item_id = id});
            if (entry) entries.push_back(std::move(*entry));
        } catch (const std::exception& error) {
            unreadable("connection", id, error);
        }
    }
    return entries;
}

models::ConnectionsExport connection_export_all(const std::optional<std::string>& password,
                                                unsigned iterations) {
    models::ConnectionsExport document;
    util::assign(document, &models::ConnectionsExport::auth,
                 export_credentials(password, iterations));
    util::assign(document, &models::ConnectionsExport::settings, export_settings());
    util::assign(document, &models::ConnectionsExport::settings_links, export_links());
    util::assign(document, &models::ConnectionsExport::connections, connection_export());
    return document;
}

ConnectionsImport connection_import_all(models::ConnectionsExport data,
                                        const std::optional<std::string>& password,
                                        bool replace_auth_data, unsigned iterations) {
    ConnectionsImport answer;
    // Credential items first, under the keys the file gives them, so that the connections
    // imported next find the items they name.
    if (data.auth && !data.auth->empty()) {
        const std::optional<std::string> key = import_key(password, iterations);
        if (!key) throw models::KnownError(k_no_password);
        answer.auth = auth_base::import_items(*key, std::move(*data.auth), replace_auth_data);
    }
    answer.connections = connection_store::import_items(std::move(data.connections));
    if (data.settings) {
        const util::OrderedMap<std::int64_t> setting_ids =
            import_settings(*data.settings, answer.settings);
        if (data.settings_links) {
            for (const models::ConnectionSettingLink& link : *data.settings_links) {
                answer.settings_links.push_back(import_link(link, setting_ids));
            }
        }
    }
    return answer;
}

}  // namespace connection_export

}  // namespace vexa::core

// Stored connections as engine objects: building them by engine name or file extension,
// loading, storing, editing and deleting rows of `connections`, and the description of an
// engine object.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/auth_base.hpp"
#include "core/connection.hpp"
#include "core/connection_settings.hpp"
#include "core/connection_store.hpp"
#include "logger_conf.hpp"
#include "models/common.hpp"
#include "util/cancel.hpp"
#include "util/json_writer.hpp"
#include "util/record.hpp"
#include "util/text_forms.hpp"

namespace vexa::core::connection_store {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::optional<std::string> engine_name_of(const ConnectionSource& params) {
    if (const auto* item = std::get_if<models::ConnectionItem>(&params)) return item->engine;
    return std::get<models::ConnectionParams>(params).engine;
}

// Option maps are kept as json.dumps writes them.
void options_to_text(Json& record) {
    auto found = record.find("custom_options");
    if (found != record.end() && !found->is_null()) *found = util::dumps_python(*found);
}

// The registered class of the engine that `params` names; null for an empty or missing name
// (logged). Throws models::NoEngineError for a name no engine is registered under.
std::shared_ptr<const EngineClass> engine_named(const ConnectionSource& params) {
    const std::string name = util::py_lower(engine_name_of(params).value_or(""));
    if (name.empty()) {
        error_log("engine name is empty");
        return nullptr;
    }
    const auto& engines = engine_registry().engines();
    const auto found = engines.find(name);
    if (found == engines.end()) throw models::NoEngineError("No such engine: " + name);
    return found->second;
}

// The credential item that `params` names: a row's auth_id, a description's auth_key, else the
// item "none".
AuthItem credential_of(const ConnectionSource& params, sqlite::SqliteConnection& connection) {
    if (const auto* item = std::get_if<models::ConnectionItem>(&params)) {
        if (item->auth_id) return auth_base::load({.item_id = item->auth_id}, false, connection);
        return auth_base::load({.key = "none"}, false, connection);
    }
    const auto& described = std::get<models::ConnectionParams>(params);
    return auth_base::load({.key = described.auth_key.value_or("none")}, false, connection);
}

// The engine object of a resolved description; a caller's description learns the id of the
// stored connection with its key.
std::shared_ptr<Connection> make_resolved(const std::shared_ptr<const EngineClass>& engine,
                                          ConnectionSource params, AuthItem auth_item) {
    const bool described = std::holds_alternative<models::ConnectionParams>(params);
    std::shared_ptr<Connection> made = make_engine(engine, std::move(params), std::move(auth_item));
    if (described) made->set_connection_id(get_id(made->key()));
    return made;
}

std::optional<models::ConnectionItem> item_of(std::optional<sqlite::Row> row) {
    if (!row) return std::nullopt;
    Json& options = (*row)["custom_options"];
    if (options.is_string() && !options.get_ref<const std::string&>().empty()) {
        options = Json::parse(options.get_ref<const std::string&>());
    } else {
        options = Json::object();
    }
    return util::from_json<models::ConnectionItem>(*row);
}

}  // namespace

std::shared_ptr<Connection> build_instance(const std::shared_ptr<const EngineClass>& engine,
                                           ConnectionSource params, AuthItem auth_item) {
    if (!auth_item) {
        auth_item = state_db()->connection([&](sqlite::SqliteConnection& connection) {
            return credential_of(params, connection);
        });
    }
    return make_resolved(engine, std::move(params), std::move(auth_item));
}

std::shared_ptr<Connection> create_instance(ConnectionSource params, AuthItem auth_item) {
    const std::shared_ptr<const EngineClass> engine = engine_named(params);
    if (!engine) return nullptr;
    return build_instance(engine, std::move(params), std::move(auth_item));
}

std::optional<models::ConnectionItem> load(const ConnectionRef& ref) {
    return item_of(get_raw_record(ref.key, ref.item_id));
}

std::optional<models::ConnectionItem> load(const ConnectionRef& ref,
                                           sqlite::SqliteConnection& connection) {
    return item_of(
        table().get_item_raw_record({.key = ref.key, .item_id = ref.item_id}, connection));
}

std::shared_ptr<Connection> load_instance(const ConnectionRef& ref) {
    // The row and its credential item on one connection; the engine is looked up between them,
    // so that a row of an unknown engine is refused before its credential is read.
    struct Resolved {
        std::shared_ptr<const EngineClass> engine;
        std::optional<models::ConnectionItem> item;
        AuthItem auth;
    };
    Resolved resolved = state_db()->connection([&](sqlite::SqliteConnection& connection) {
        Resolved out;
        out.item = load(ref, connection);
        if (!out.item) return out;
        out.engine = engine_named(*out.item);
        if (out.engine) out.auth = credential_of(*out.item, connection);
        return out;
    });
    if (!resolved.engine) return nullptr;
    return make_resolved(resolved.engine, std::move(*resolved.item), std::move(resolved.auth));
}

namespace {

// A connection's description from what it is built of: the fields of its record, its engine's
// kind, its checked options and its credential item.
Json describe(Json record, models::ConnectionKind kind, const util::JsonObject& options,
              const AuthItem& auth) {
    record["kind"] = util::enum_text(kind);
    for (const auto& [name, value] : options) record[name] = value;
    if (auth) record["auth_key"] = auth->auth_key;
    record.erase("custom_options");
    return record;
}

}  // namespace

Json get_connection_info(const Connection& src) {
    return describe(
        std::visit([](const auto& record) { return util::to_json(record); }, src.params()),
        src.engine_class().kind, src.custom_options(), src.auth());
}

namespace {

// The listing as list_descriptions answers it, read on `connection`.
Json describe_stored(sqlite::SqliteConnection& connection) {
    // Both tables are read at once, and nothing else is read: what an engine object would add
    // to a description (its kind, its option check) is its class's. The fields of a
    // ConnectionItem (the legacy columns are not read), in the order in which the listing has
    // always come: the order of the keys, in which SQLite answers a read of the row ids alone
    // (from the key's index, which holds them).
    std::vector<sqlite::Row> rows = table().list_raw_records(
        connection, "connection_id, connection_key, name, engine, auth_id, custom_options",
        "connection_key");
    auth_base::ItemCache credentials(connection);
    // Option forms are built anew on every call; one per engine serves the whole listing.
    std::vector<std::pair<const EngineClass*, std::vector<models::UserOption>>> forms;
    auto form_of = [&](const EngineClass& engine) -> const std::vector<models::UserOption>& {
        for (const auto& [known, form] : forms) {
            if (known == &engine) return form;
        }
        return forms.emplace_back(&engine, engine.custom_option_description()).second;
    };

    Json answer = Json::array();
    // One row's description, added to `answer` unless its engine is gone.
    const auto describe_row = [&](sqlite::Row row) {
        std::optional<models::ConnectionItem> item = item_of(std::move(row));
        std::shared_ptr<const EngineClass> engine;
        try {
            engine = engine_named(*item);
        } catch (const models::NoEngineError& error) {
            debug_log(error.message());
            return;
        }
        if (!engine) return;  // stored without an engine name
        const AuthItem& auth =
            credentials.load(item->auth_id ? auth_base::AuthRef{.item_id = item->auth_id}
                                           : auth_base::AuthRef{.key = "none"});
        // As an engine object's construction checks them. Moved out: the description leaves the
        // field out anyway.
        util::JsonObject options = std::move(item->custom_options).value_or(util::JsonObject{});
        check_custom_options(options, form_of(*engine));
        check_required_options(*engine, options);
        answer.push_back(describe(util::to_json(*item), engine->kind, options, auth));
    };
    for (sqlite::Row& row : rows) {
        // A row that cannot be read (options that are no JSON, a value its engine refuses, a
        // credential that does not decode) is left out and logged: it fails alone, as opening
        // it does, and the listing of the others goes on.
        const Json key = row.value("connection_key", Json());
        try {
            describe_row(std::move(row));
        } catch (const util::Cancelled&) {
            throw;
        } catch (const std::exception& error) {
            error_log("The stored connection " + key.dump() +
                      " cannot be listed: " + std::string(error.what()));
        }
    }
    return answer;
}

// Tells the listing's text apart from anything else kept with a state-database connection.
constexpr char k_listing_tag = 0;

}  // namespace

Json list_descriptions() {
    return state_db()->connection(
        [](sqlite::SqliteConnection& connection) { return describe_stored(connection); });
}

std::shared_ptr<const std::string> listing_text() {
    return state_db()->connection([](sqlite::SqliteConnection& connection) {
        // The mark comes first: a change that lands while the rows are read gives the next
        // call another mark, so what is kept is never taken for a later state.
        const sqlite::ChangeMark mark = connection.change_mark();
        if (auto kept = connection.kept<std::string>(&k_listing_tag, mark)) return kept;
        const std::uint64_t records = log_records_asked();
        auto text =
            std::make_shared<const std::string>(util::dumps_compact(describe_stored(connection)));
        // A listing that logged (an unknown option dropped, a text converted, an engine no
        // longer registered) is built again each time, so that each listing logs as before.
        if (log_records_asked() == records) connection.keep(&k_listing_tag, mark, text);
        return text;
    });
}

std::string file_extension(const std::string& file_name) {
    const std::string name = fs::path(file_name).filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot + 1);
}

std::shared_ptr<Connection> create_file_connection(
    const std::optional<std::string>& file_name,
    const std::optional<util::JsonObject>& custom_options,
    const std::optional<std::string>& connection_key) {
    if (!file_name || file_name->empty()) return nullptr;
    std::error_code error;
    if (!fs::is_regular_file(*file_name, error)) {
        throw models::KnownError("File not found", Json{{"file_name", *file_name}}, 404);
    }
    util::JsonObject options = {{"load_to_memory", true},
                                {"cache", true},
                                {"root_path", *file_name},
                                {"path_pattern", "*.*"}};
    const std::string extension = file_extension(*file_name);
    const auto& by_extension = engine_registry().engine_extensions();
    const auto found = by_extension.find(extension);
    if (found == by_extension.end()) {
        error_log("Unknown extension: " + extension);
        return nullptr;
    }
    if (custom_options) {
        for (const auto& [name, value] : *custom_options) options.insert_or_assign(name, value);
    }
    models::ConnectionParams params;
    util::assign(params, &models::ConnectionParams::engine, found->second->name);
    util::assign(params, &models::ConnectionParams::custom_options, std::move(options));
    if (connection_key)
        util::assign(params, &models::ConnectionParams::connection_key, *connection_key);
    return build_instance(found->second, std::move(params));
}

std::string store_new(models::ConnectionParams item) {
    return log_params(
        "store_new",
        [&] {
            const std::shared_ptr<Connection> engine = create_instance(item);
            // No engine object: the name is empty or missing, which no engine has.
            if (!engine) {
                throw models::NoEngineError("No such engine: " +
                                            util::py_lower(item.engine.value_or("")));
            }
            if (engine->connection_id()) {
                throw models::KnownError("Connection already exists", Json{{"key", engine->key()}});
            }
            // The engine's copy of the item: its options as the check left them, always given.
            const auto& checked = std::get<models::ConnectionParams>(engine->params());
            Json record = util::to_json(checked, {.exclude_unset = true});
            options_to_text(record);
            record["connection_key"] = engine->key();
            if (engine->auth()) record["auth_id"] = engine->auth()->auth_id;
            record.erase("auth_key");
            debug_log(record);
            state_db()->add_record("connections", record, "connection_id");
            return engine->key();
        },
        item);
}

std::string store_edit(models::ConnectionParams item, const ConnectionRef& ref) {
    const std::optional<models::ConnectionItem> existing = load(ref);
    if (!existing) {
        throw models::KnownError("Connection not found",
                                 Json{{"key", ref.key ? Json(*ref.key) : Json()}}, 404);
    }
    debug_log("Existing");
    debug_log(*existing);
    if (item.custom_options && existing->custom_options) {
        for (const auto& [name, value] : *existing->custom_options) {
            if (!item.custom_options->contains(name))
                item.custom_options->insert_or_assign(name, value);
        }
    }
    Json record = util::to_json(item, {.exclude_unset = true});
    // A null option map is left out of the update like every other null field; written as the
    // text "null" it would wipe the stored options.
    options_to_text(record);
    if (const auto found = record.find("auth_key"); found != record.end()) {
        const std::optional<std::int64_t> auth_id =
            found->is_string() ? auth_base::get_id(found->get<std::string>()) : std::nullopt;
        record.erase("auth_key");
        record["auth_id"] = auth_id ? Json(*auth_id) : Json();
    }
    debug_log("Update");
    debug_log(record);
    // Null fields are not written; an edit with nothing else has nothing to update.
    if (std::any_of(record.begin(), record.end(),
                    [](const Json& value) { return !value.is_null(); })) {
        state_db()->update_record("connections", record, "connection_id", existing->connection_id);
    }
    return existing->connection_key;
}

void delete_(std::int64_t connection_id) {
    // Its cached sign-in goes with it: a later connection may be given the same row id.
    state_db()->transaction([&](sqlite::SqliteConnection& conn) {
        conn.run("DELETE FROM connections WHERE connection_id = :connection_id",
                 {{"connection_id", connection_id}});
        auth_base::delete_tokens(conn, connection_id);
    });
    connection_settings::unlink_connection(connection_id);
}

}  // namespace vexa::core::connection_store

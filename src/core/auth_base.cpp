/*
 * Stores credential items in the auth_data table and cached tokens per connection in auth_tokens,
 * with the secret parts of an item's content encrypted. A registry maps each kind of credential to
 * a storage class, which names the options that are secret; a kind without one is a default kind.
 * Saving encrypts those options under the service's key and writes the content as JSON text, and
 * loading reverses both steps. Export and import go through the same steps but swap the service's
 * key for the caller's. Kinds must be registered and init_tables run before create_default, which
 * walks the registry and writes to the table.
 */
#include "core/auth_base.hpp"

#include <stdexcept>
#include <utility>

#include "core/crypto.hpp"
#include "core/security.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"
#include "util/uuid.hpp"

namespace vexa::core::auth_base {

using Json = nlohmann::ordered_json;
using models::AuthDataItem;
using models::AuthDataParams;

// ---- registries ----

std::vector<models::UserOption> AuthType::get_options() const {
    return options ? options() : std::vector<models::UserOption>{};
}

void AuthRegistry::register_auth_data(std::shared_ptr<const AuthData> data) {
    debug_log("Registering auth data " + data->class_name);
    debug_log("  " + data->name);
    // The name is copied out first because data itself is moved in the next call. Registering the
    // same name again replaces the earlier entry.
    std::string name = data->name;
    data_classes_.insert_or_assign(std::move(name), std::move(data));
}

void AuthRegistry::register_auth_type(AuthType type) {
    debug_log("Registering auth type " + type.class_name);
    debug_log("  " + type.name);
    std::string name = type.name;
    // Both the name and this flag are taken before type is moved into the map; reading them
    // afterwards would see a moved-from object.
    const bool is_default = type.storage_class == nullptr;
    classes_.insert_or_assign(name, std::make_shared<const AuthType>(std::move(type)));
    // The check keeps a default kind that is registered twice from being listed twice.
    if (is_default && !is_default_kind(name)) default_classes_.push_back(std::move(name));
}

bool AuthRegistry::is_default_kind(std::string_view name) const {
    for (const std::string& entry : default_classes_) {
        if (entry == name) return true;
    }
    return false;
}

std::shared_ptr<const AuthType> AuthRegistry::get_auth_type(std::string_view name) const {
    // A lookup without a result becomes a null pointer here; get_storage_class below turns that
    // into a 404.
    return get_named_class("AuthType", &classes_, name).value_or(nullptr);
}

std::shared_ptr<const AuthData> AuthRegistry::get_storage_class(std::string_view auth_type) const {
    // Two outcomes must be kept apart: an unknown kind throws, while a known default kind returns
    // a null storage class, which callers read as "nothing to encrypt".
    const auto kind = get_auth_type(auth_type);
    if (!kind) {
        throw util::HttpError(404, "Auth type '" + std::string(auth_type) + "' not found.");
    }
    return kind->storage_class;
}

AuthRegistry& auth_registry() {
    // Built on the first call, so code that registers kinds during static initialization finds it
    // ready whatever the order of the source files.
    static AuthRegistry registry;
    return registry;
}

std::shared_ptr<const AuthData> get_storage_class(std::string_view auth_type) {
    return auth_registry().get_storage_class(auth_type);
}

// ---- tables ----

const ItemTable& auth_table() {
    static const ItemTable table{"auth_id", "auth_key", "auth_data"};
    return table;
}

void create_tables(sqlite::SqliteConnection& conn) {
    conn.run(R"(CREATE TABLE IF NOT EXISTS "auth_data" ("auth_id" INTEGER PRIMARY KEY, )"
             R"("auth_key" VARCHAR, "auth_type" VARCHAR, "name" VARCHAR NULL, )"
             R"("description" VARCHAR NULL, "content" VARCHAR))");
    conn.run(R"(CREATE TABLE IF NOT EXISTS "auth_tokens" ("token_id" INTEGER PRIMARY KEY, )"
             R"("connection_id" INTEGER, "content" VARCHAR))");
    // A plain index, not a unique one: the schema itself does not stop two rows from sharing a
    // key.
    conn.run(R"(CREATE INDEX IF NOT EXISTS "auth_data_key_index" ON "auth_data" ("auth_key"))");
    conn.run(R"(CREATE INDEX IF NOT EXISTS "auth_tokens_connection_id_index" )"
             R"(ON "auth_tokens" ("connection_id"))");
}

void update_tables(sqlite::SqliteConnection& conn, int version) {
    // From version 2 on there is nothing to convert. The version number is only read here, not
    // raised.
    if (version >= 2) return;
    debug_log("try updating auth_tokens");
    // A table made in the new layout at this start already has `content`: the first step fails
    // and leaves it alone. Tokens of the old layout are not carried over.
    try {
        conn.run(R"(ALTER TABLE "auth_tokens" ADD COLUMN "content" VARCHAR)");
        conn.run(R"(ALTER TABLE "auth_tokens" DROP COLUMN "access_token")");
        conn.run(R"(ALTER TABLE "auth_tokens" DROP COLUMN "refresh_token")");
        conn.run(R"(ALTER TABLE "auth_tokens" DROP COLUMN "expire")");
    } catch (const sqlite::Error& error) {
        debug_log(error);
    }
}

void init_tables() {
    const auto db = state_db();
    db->connection([&](sqlite::SqliteConnection& conn) {
        // Creation comes first because ALTER TABLE needs an existing table. An auth_tokens table
        // in the old layout passes through IF NOT EXISTS unchanged and is converted by the second
        // call.
        create_tables(conn);
        update_tables(conn, db->user_version());
    });
}

void create_default() {
    for (const auto& [name, kind] : auth_registry().classes()) {
        if (kind->storage_class != nullptr) continue;
        // An existing row is left alone, which makes repeated starts harmless. The new row uses
        // the kind's name as both type and key, so a default item can be found by its kind, and
        // insert_item relies on that when it answers with the kind's name.
        if (load({.key = name})) continue;
        debug_log("Creating default auth type " + name);
        state_db()->add_record("auth_data", Json{{"auth_type", name}, {"auth_key", name}},
                               "auth_id");
    }
}

std::optional<std::int64_t> get_id(const std::optional<std::string>& key) {
    return auth_table().get_item_id({.key = key});
}

std::optional<std::string> get_key(std::optional<std::int64_t> item_id) {
    return auth_table().get_item_key({.item_id = item_id});
}

std::optional<sqlite::Row> get_raw_record(const AuthRef& ref) {
    return auth_table().get_item_raw_record({.key = ref.key, .item_id = ref.item_id});
}

// ---- cached tokens ----

std::vector<std::optional<std::string>> token_contents(std::int64_t connection_id) {
    std::vector<std::optional<std::string>> contents;
    for (const auto& row :
         state_db()->execute_raw("SELECT content FROM auth_tokens WHERE connection_id = :id",
                                 {{"id", connection_id}})) {
        const sqlite::Value& content = row.at(0);
        // A null content still yields an element, an empty optional, so the result has one entry
        // for each row. A value that is not text is returned as its JSON text.
        if (content.is_null()) {
            contents.emplace_back();
        } else {
            contents.emplace_back(content.is_string() ? content.get<std::string>()
                                                      : content.dump());
        }
    }
    return contents;
}

void replace_token(std::int64_t connection_id, const std::string& content) {
    // Delete and insert belong to one transaction, so that the old token is not given up without
    // its successor. Afterwards the connection has one token row, however many it had before.
    state_db()->transaction([&](sqlite::SqliteConnection& conn) {
        delete_tokens(conn, connection_id);
        (void)StateDB::bulk_add_record(
            conn, "auth_tokens", Json{{"connection_id", connection_id}, {"content", content}});
    });
}

// Works on the caller's connection instead of fetching its own, so that the deletion joins a
// transaction already open there, as in replace_token.
void delete_tokens(sqlite::SqliteConnection& conn, std::int64_t connection_id) {
    conn.run("DELETE FROM auth_tokens WHERE connection_id = :id", {{"id", connection_id}});
}

// ---- secrets ----

namespace {

// The storage class of the kind `auth_type`; null for a default kind. An item without a kind is
// looked up under the empty name, which no kind has.
std::shared_ptr<const AuthData> storage_of(const std::optional<std::string>& auth_type) {
    return get_storage_class(auth_type.value_or(""));
}

// Replaces each named option that holds a value by change(name, its text).
template <class Change>
void change_secrets(util::JsonObject& content, const std::vector<std::string>& names,
                    Change change) {
    for (const std::string& name : names) {
        auto it = content.find(name);
        // Absent and null options are skipped, so no secret is invented for an option the item
        // does not have.
        if (it == content.end() || it->second.is_null()) continue;
        if (!it->second.is_string()) {
            throw util::TypeError("the value of '" + name + "' is not a text");
        }
        std::optional<std::string> value = change(name, it->second.get_ref<const std::string&>());
        // An empty result from change becomes a JSON null: the option stays in the content but
        // loses its value. This is how a secret that cannot be decrypted shows up after
        // decrypt_in.
        it->second = value ? Json(std::move(*value)) : Json();
    }
}

void encrypt_in(const std::optional<std::string>& auth_type,
                std::optional<util::JsonObject>& content, std::string_view key) {
    if (!content) return;
    const auto storage = storage_of(auth_type);
    if (!storage) return;
    // A secret that is not a text is the caller's mistake, answered as one.
    for (const std::string& name : storage->encrypted_options) {
        const auto it = content->find(name);
        if (it != content->end() && !it->second.is_null() && !it->second.is_string()) {
            throw util::HttpError(400, "The value of '" + name + "' must be a text");
        }
    }
    change_secrets(*content, storage->encrypted_options,
                   [&](const std::string&, const std::string& text) { return encrypt(text, key); });
}

void decrypt_in(const std::optional<std::string>& auth_type,
                std::optional<util::JsonObject>& content, std::string_view key, bool for_ui) {
    if (!content) return;
    const auto storage = storage_of(auth_type);
    if (!storage) return;
    // For the user interface only the options in allow_ui_decrypt are decrypted; other encrypted
    // options stay in their encrypted form. Such an item must not go back through encrypt_content,
    // which would treat that form as plain text.
    change_secrets(*content, for_ui ? storage->allow_ui_decrypt : storage->encrypted_options,
                   [&](const std::string&, const std::string& text) { return decrypt(text, key); });
}

// As decrypt_content, but a value that does not decrypt under `key` throws instead of
// becoming null: an import must not store a credential it could not read.
void decrypt_all_or_throw(AuthDataParams& item, std::string_view key) {
    if (!item.content) return;
    const auto storage = storage_of(item.auth_type);
    if (!storage) return;
    // Values are replaced one by one, so a throw can leave earlier options already in plain text.
    // The caller has to drop the item then, as import_items does.
    change_secrets(*item.content, storage->encrypted_options,
                   [&](const std::string& name, const std::string& text) {
                       std::optional<std::string> plain = decrypt(text, key);
                       if (!plain) {
                           throw std::invalid_argument("the value of '" + name +
                                                       "' does not decrypt with this key");
                       }
                       return plain;
                   });
}

// store_new under the given key.
std::string insert_item(AuthDataParams& item, bool do_encrypt, const std::string& key) {
    // For a default kind nothing is written, and content passed along with it is ignored.
    if (item.auth_type && auth_registry().is_default_kind(*item.auth_type)) {
        return *item.auth_type;  // its one item exists from start-up on
    }
    // Encryption has to come before the item is turned into a record, since the record is what
    // reaches the database.
    if (do_encrypt && item.content) encrypt_content(item, security::encryption_key());
    Json record = util::to_json(item, {.exclude_unset = true});
    // An item without content creates no row; the answer is then its kind's name, or an empty
    // text, rather than the given key.
    if (!record.contains("content") || record["content"].is_null()) {
        return item.auth_type.value_or("");
    }
    record["content"] = util::dumps_python(record["content"]);
    // Set last, so the key argument wins over an auth_key that the item brought along.
    record["auth_key"] = key;
    state_db()->add_record("auth_data", record, "auth_id");
    return key;
}

}  // namespace

void encrypt_content(AuthDataParams& item, std::string_view key) {
    encrypt_in(item.auth_type, item.content, key);
}

void encrypt_content(AuthDataItem& item, std::string_view key) {
    encrypt_in(item.auth_type, item.content, key);
}

void decrypt_content(AuthDataParams& item, std::string_view key, bool for_ui) {
    decrypt_in(item.auth_type, item.content, key, for_ui);
}

void decrypt_content(AuthDataItem& item, std::string_view key, bool for_ui) {
    decrypt_in(item.auth_type, item.content, key, for_ui);
}

// ---- the store ----

std::string store_new(AuthDataParams item, bool do_encrypt) {
    // The result need not be the new UUID: insert_item answers with the kind's name for a default
    // kind and for an item without content.
    return log_full(
        "store_new", [&] { return insert_item(item, do_encrypt, util::uuid1()); }, item,
        log_kw("do_encrypt", do_encrypt));
}

std::string store_edit(AuthDataParams item, const AuthRef& ref) {
    // Loaded with its secrets decrypted, because the merge below mixes old and new values and then
    // encrypts them all together. Merging values still encrypted would encrypt them twice.
    std::optional<AuthDataItem> existing = load(ref);
    if (!existing) throw std::invalid_argument("store_edit: no credential item to edit");
    const std::string key = existing->auth_key;
    const std::int64_t id = existing->auth_id;
    // The kind decides which options are secret, so an edit that leaves it out takes the stored
    // one before anything is encrypted.
    if (!item.auth_type) util::assign(item, &AuthDataParams::auth_type, existing->auth_type);
    debug_log(*existing);
    // Stored options missing from the edit are carried over. With {"user": "a", "password": "p"}
    // stored, an edit of {"user": "b"} gives {"user": "b", "password": "p"}. An option sent as
    // null counts as present, so it clears the old value.
    if (item.content && existing->content) {
        for (const auto& [name, value] : *existing->content) {
            if (!item.content->contains(name)) item.content->insert_or_assign(name, value);
        }
    }
    if (item.content) encrypt_content(item, security::encryption_key());
    // Fields that were not set stay out of the record, so an edit without content leaves the
    // stored content column untouched.
    Json record = util::to_json(item, {.exclude_unset = true});
    if (record.contains("content")) record["content"] = util::dumps_python(record["content"]);
    state_db()->update_record("auth_data", record, "auth_id", id);
    return key;
}

namespace {

// The item of a stored row, its content parsed and its secrets decrypted.
std::optional<AuthDataItem> item_of(std::optional<sqlite::Row> row, bool for_ui) {
    if (!row) return std::nullopt;
    Json& content = (*row)["content"];
    if (content.is_string()) {
        // This reference points into the value that is about to be replaced; the new value is
        // complete before the assignment destroys the text.
        const std::string& text = content.get_ref<const std::string&>();
        // An empty text is no content, as null is.
        content = text.empty() ? Json() : Json::parse(text);
    }
    AuthDataItem item = util::from_json<AuthDataItem>(*row);
    // The key is asked for only when there is something to decrypt: the default items are
    // looked up at start-up whatever the order of the start's steps.
    if (item.content) decrypt_content(item, security::encryption_key(), for_ui);
    return item;
}

}  // namespace

std::optional<AuthDataItem> load(const AuthRef& ref, bool for_ui) {
    return item_of(get_raw_record(ref), for_ui);
}

std::optional<AuthDataItem> load(const AuthRef& ref, bool for_ui,
                                 sqlite::SqliteConnection& connection) {
    // Reads through the given connection, so that a caller in the middle of a transaction can look
    // up items on the connection it is using.
    return item_of(
        auth_table().get_item_raw_record({.key = ref.key, .item_id = ref.item_id}, connection),
        for_ui);
}

// Takes a snapshot of the table with one query; later changes to it are not seen. built_ gets one
// empty slot per row, and no secret is decrypted until load asks for its item.
ItemCache::ItemCache(sqlite::SqliteConnection& connection)
    : rows_(auth_table().list_raw_records(connection)), built_(rows_.size()) {
    for (std::size_t at = 0; at < rows_.size(); ++at) {
        const Json& id = rows_[at]["auth_id"];
        // Both maps lead to a row's position: rows with ids 7 and 9 give 7 to 0 and 9 to 1.
        // try_emplace keeps the first row when a key occurs twice.
        if (id.is_number_integer()) by_id_.try_emplace(id.get<std::int64_t>(), at);
        const Json& key = rows_[at]["auth_key"];
        if (key.is_string()) by_key_.try_emplace(key.get<std::string>(), at);
    }
}

const std::optional<AuthDataItem>& ItemCache::load(const AuthRef& ref) {
    static const std::optional<AuthDataItem> k_no_item;
    std::optional<std::size_t> at;
    // An id takes precedence over a key, and an id that is not found does not fall back to the
    // key.
    if (ref.item_id) {
        if (const auto found = by_id_.find(*ref.item_id); found != by_id_.end()) at = found->second;
    } else if (ref.key) {
        if (const auto found = by_key_.find(*ref.key); found != by_key_.end()) at = found->second;
    } else {
        throw std::invalid_argument("ItemCache::load: no key or id given");
    }
    if (!at) return k_no_item;
    std::optional<AuthDataItem>& item = built_[*at];
    // Built on the first request and reused afterwards. If item_of throws, the slot stays empty
    // and the next call tries again. The returned reference points into the cache and must not
    // outlive it. No lock guards the slot, so threads must not share a cache without one.
    if (!item) item = item_of(rows_[*at], false);
    return item;
}

std::vector<std::int64_t> list_ids(std::optional<std::int64_t> auth_id) {
    // With an id given, this is an existence test: the list holds that id or is empty.
    const auto rows =
        auth_id ? state_db()->execute_raw("SELECT auth_id FROM auth_data WHERE auth_id = :auth_id",
                                          {{"auth_id", *auth_id}})
                : state_db()->execute_raw("SELECT auth_id FROM auth_data");
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.at(0).get<std::int64_t>());
    return ids;
}

void delete_(std::int64_t auth_id) {
    state_db()->exec("DELETE FROM auth_data WHERE auth_id = :auth_id", {{"auth_id", auth_id}});
}

std::vector<sqlite::Row> unused_unnamed() {
    // The left join keeps items without a connection and gives them a null connection_key, which
    // the WHERE clause selects. Default items are created without a name, so they match too while
    // no connection uses them.
    return state_db()->execute(
        "SELECT auth_data.auth_id, auth_data.auth_key FROM auth_data LEFT JOIN connections "
        "ON auth_data.auth_id = connections.auth_id "
        "WHERE auth_data.name IS NULL AND connections.connection_key IS NULL");
}

// ---- export and import ----

std::optional<AuthDataParams> export_(std::string_view export_key, const AuthRef& ref) {
    std::optional<AuthDataItem> item = load(ref);
    if (!item) return std::nullopt;
    // load has decrypted the secrets with the service's key, so they are encrypted here for the
    // first time under export_key. Only this copy changes; the stored row keeps its own
    // encryption.
    encrypt_content(*item, export_key);
    return item->to_params();
}

util::OrderedMap<std::string> import_items(std::string_view export_key,
                                           std::vector<AuthDataParams> data,
                                           bool replace_auth_data) {
    util::OrderedMap<std::string> answers;
    for (AuthDataParams& item : data) {
        // Copied because item is moved away further down while the key is still needed for the
        // answer. An empty key counts as none.
        std::optional<std::string> key = item.auth_key;
        if (key && key->empty()) key.reset();
        try {
            decrypt_all_or_throw(item, export_key);
        } catch (const std::exception& error) {
            // A failed item is reported and the rest go on. Failures without a key share the empty
            // entry, so they appear as one answer. Errors from storing are not caught here and end
            // the import, with earlier items already stored.
            debug_log(std::string(error.what()));
            answers.insert_or_assign(key.value_or(""), std::string(k_wrong_password));
            continue;
        }
        if (!key) {
            answers.insert_or_assign(insert_item(item, true, util::uuid1()),
                                     std::string(k_imported));
            continue;
        }
        const std::optional<AuthDataItem> stored = load({.key = key});
        if (stored && replace_auth_data) {
            // The stored name wins over the imported one. store_edit then merges the contents, so
            // stored options that the import lacks survive the overwrite.
            util::assign(item, &AuthDataParams::name, stored->name);
            store_edit(std::move(item), {.key = key});
            answers.insert_or_assign(*key, std::string(k_overwritten));
        } else if (stored) {
            answers.insert_or_assign(*key, std::string(k_already_exists));
        } else {
            // The file's key is kept: the connections imported next name their credential by it.
            insert_item(item, true, *key);
            answers.insert_or_assign(*key, std::string(k_imported));
        }
    }
    return answers;
}

}  // namespace vexa::core::auth_base

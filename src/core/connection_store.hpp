#pragma once
// Stored connections: the owner of the state table `connections` (one row per connection,
// under its unique connection key) and of every statement on it, with its one upgrade from
// databases of before schema versions, the lookups by key and id, and the operations that turn
// rows into engine objects and back (create_instance, build_instance, load, load_instance,
// store_new, store_edit, delete_, get_connection_info, create_file_connection) or into
// interchange entries and back (export_, import_items). The settings tables that apply to
// connections belong to core/connection_settings.hpp; creating the connection tables creates
// them too.
//
// Engine objects are built from a resolved description: the store reads the stored row and the
// credential item it names (on one state-database connection for a stored row) and hands both
// to the engine, which reads nothing from the state database while it is constructed.
//
// The legacy columns of `connections` (dbms_host ... ssl_root_cert) are created in every new
// database as well; only the upgrade of old databases reads them. Option maps are stored as
// json.dumps-style text (", " and ": ", non-ASCII as \u escapes).
//
// Engine objects are never cached: every create_instance, load_instance and
// create_file_connection call builds a new one, owned by the caller. Each operation opens its
// own state-database connections and holds no lock, so everything here may run on any thread;
// the UNIQUE constraint on connection_key is what keeps keys unique.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common.hpp"
#include "core/engine_registry.hpp"
#include "models/connection.hpp"
#include "state_database.hpp"
#include "util/ordered_map.hpp"

namespace vexa::core {
class Connection;
}

namespace vexa::core::connection_store {

// ---- tables ----

//! The CREATE TABLE IF NOT EXISTS statement of `connections`.
extern const char* const k_connections_ddl;

//! Runs the creation statements on `conn` (connections, then connection_settings and
//! connection_applied_settings); existing tables stay as they are. Throws the state database's
//! errors.
void create_tables(sqlite::SqliteConnection& conn);

//! The upgrade of a database of `version` 0 (from before schema versions); nothing for 1 and
//! above. Adds the column auth_id to `connections` on `conn` (an error, such as the column
//! being there already, is logged at debug level and passed over), then, row by row through
//! the state database's own connections: a row with a user and no auth_id gets a new "basic"
//! credential item holding its user and password exactly as stored (they are encrypted
//! already) and is linked to it; the legacy option columns that hold a value are folded into
//! the row's option map, which is written back when its text changed. The legacy columns keep
//! their values. Throws the state database's and the credential store's errors, and
//! util::ValueError for stored options that are no JSON object.
void update_tables(sqlite::SqliteConnection& conn, int version);

//! Start-up's call when the connection framework loads, after the credential tables and the
//! key material, before any engine is registered: fixes the argument defaults
//! (core::init_connection_defaults) and, in one connection scope of state_db(), creates the
//! connection tables and upgrades them from state_db()'s user_version. Throws what
//! create_tables and update_tables throw.
void init_tables();

// ---- lookups ----

//! The lookups of `connections` (id column connection_id, key column connection_key).
const ItemTable& table();

//! The row id of the stored connection with `key`; none without a match, and none without a
//! database call for a none key.
[[nodiscard]] std::optional<std::int64_t> get_id(const std::optional<std::string>& key);
//! The key of the stored connection with row id `item_id`; none without a match.
[[nodiscard]] std::optional<std::string> get_key(std::optional<std::int64_t> item_id);
//! The row of the stored connection with row id `item_id`, else with `key` (the id decides
//! when both are given), as the table holds it; none without a match. Throws
//! std::invalid_argument when neither is given.
[[nodiscard]] std::optional<sqlite::Row> get_raw_record(
    const std::optional<std::string>& key, std::optional<std::int64_t> item_id = std::nullopt);

//! The engine name of the stored connection `connection_id`; none without a match or for a
//! row without one.
[[nodiscard]] std::optional<std::string> get_engine(std::int64_t connection_id);

//! The row ids of every stored connection, in the order SQLite reads them: that of their keys
//! (the key's index holds every row id).
[[nodiscard]] std::vector<std::int64_t> list_ids();
//! The row ids of the stored connections whose key is not `key`, in row id order.
[[nodiscard]] std::vector<std::int64_t> list_ids_except(const std::string& key);
//! The credential items the stored connections use, each once, in the order of the first
//! connection (by row id) that uses it; connections without one are passed over.
[[nodiscard]] std::vector<std::int64_t> credential_ids_in_use();
//! How many stored connections use the credential item `auth_id`.
[[nodiscard]] std::int64_t count_using_credential(std::int64_t auth_id);
//! The stored connections that use the credential item `auth_id`, as rows of name and
//! connection_key, in table order.
[[nodiscard]] std::vector<sqlite::Row> list_using_credential(std::int64_t auth_id);
//! Stores the row of a connection the system provides itself (name and key `key`, engine
//! `engine`, nothing else) unless a connection with that key is stored.
void add_builtin(const std::string& key, const std::string& engine);

//! Which stored connection: by its key or by its row id (the id decides when both are given).
struct ConnectionRef {
    std::optional<std::string> key = std::nullopt;
    std::optional<std::int64_t> item_id = std::nullopt;
};

// ---- engine objects ----

//! A new engine object of the class `engine` built from `params`, resolved first:
//!  - its credential item is `auth_item` when given, else the item the params name: a stored
//!    row's auth_id, a description's auth_key, else the item "none" (an item that is not
//!    found leaves none);
//!  - its connection_id() is a stored row's own id, or for a description the id of the stored
//!    connection with the key the object computed (none when not stored).
//! Throws what the engine's construction throws and the state database's and the credential
//! store's errors.
[[nodiscard]] std::shared_ptr<Connection> build_instance(
    const std::shared_ptr<const EngineClass>& engine, ConnectionSource params,
    AuthItem auth_item = std::nullopt);

//! build_instance() with the engine named by `params` (its `engine` in lower case). An empty or
//! missing engine name is logged at error level ("engine name is empty") and gives null.
//! Throws models::NoEngineError "No such engine: <lower-cased name>" when no engine is
//! registered under the name, and what build_instance throws.
[[nodiscard]] std::shared_ptr<Connection> create_instance(ConnectionSource params,
                                                          AuthItem auth_item = std::nullopt);

//! The stored connection `ref` as a ConnectionItem, its option map parsed (an empty map for a
//! null or empty text); none when no row answers `ref`. Throws util::ValidationError for a row
//! that is no ConnectionItem (a null engine), nlohmann's parse error for stored options that
//! are no JSON, std::invalid_argument when `ref` names neither a key nor an id.
[[nodiscard]] std::optional<models::ConnectionItem> load(const ConnectionRef& ref);
//! The same on `connection`, the caller's scope.
[[nodiscard]] std::optional<models::ConnectionItem> load(const ConnectionRef& ref,
                                                         sqlite::SqliteConnection& connection);

//! create_instance() of load(ref) with no credential item given, so the object gets the item
//! that the row's auth_id names (the item "none" without one); null when no row answers `ref`
//! or its engine name is empty. The row and the item are read on one state-database
//! connection. Throws what load and create_instance throw.
[[nodiscard]] std::shared_ptr<Connection> load_instance(const ConnectionRef& ref);

//! The description of an engine object: every field of the record it was built from, in
//! declared order, then `kind`, then each of its working options at top level (an option
//! replaces a field of the same name in its place), then `auth_key` of its credential item
//! when it has one; no `custom_options`.
[[nodiscard]] nlohmann::ordered_json get_connection_info(const Connection& src);

//! The descriptions of the stored connections, in key order (the order of list_ids()): for
//! each row, what
//! get_connection_info answers for the engine object that load_instance builds of it, made
//! without building one (the engine's kind, option form and required options are its class's).
//! A row without an engine name is passed over (logged as create_instance logs it), one whose
//! engine is not registered too, with the error's message at debug level. The rows and the
//! credential items are read on one state-database connection, one statement each. Throws
//! what load_instance throws for a row (options that are no JSON, a credential item that does
//! not load, options the engine refuses).
[[nodiscard]] nlohmann::ordered_json list_descriptions();
//! list_descriptions() as a JSON answer carries it (http::json_response's text). Each pooled
//! state-database connection keeps the text it last built until the database changes (a commit
//! of any connection, of this process or another; see sqlite::ChangeMark), so that repeated
//! listings of unchanged data read no rows; a listing whose building logged is not kept. What
//! else the text depends on is fixed for the process: the registered engines and their option
//! forms, the installation key. Throws what list_descriptions throws; nothing is kept then.
[[nodiscard]] std::shared_ptr<const std::string> listing_text();

//! An unstored engine object for one local file: the engine registered for the file's
//! extension (the text after the last dot of its name, letter case kept; none when that dot
//! is the name's first or last character), with the options load_to_memory true, cache true,
//! root_path the file name and path_pattern "*.*", `custom_options` merged over them, and no
//! credential item. An empty or missing name gives null; an extension no engine opens is
//! logged at error level ("Unknown extension: <ext>") and gives null. The object's key is
//! `connection_key` when one is given (a load of its own, apart from every other connection
//! of the file), else the one the engine computes. Throws models::KnownError 404 "File not
//! found" with info {"file_name"} when the name is no regular file, and what the engine's
//! construction throws.
[[nodiscard]] std::shared_ptr<Connection> create_file_connection(
    const std::optional<std::string>& file_name,
    const std::optional<util::JsonObject>& custom_options = std::nullopt,
    const std::optional<std::string>& connection_key = std::nullopt);

//! The extension by which create_file_connection picks a file's engine: the text after the
//! last dot of the path's final component, letter case kept; empty when that dot is the
//! component's first or last character, or when there is none.
[[nodiscard]] std::string file_extension(const std::string& file_name);

// ---- storing ----

//! Stores a new connection and answers its key: the engine object of `item` checks (and
//! completes) its options, computes the key (the item's non-empty connection_key is kept) and
//! finds its credential item (by auth_key; the item "none" without one); the item's given
//! fields are written with the checked options as JSON text, the key, and auth_id when the
//! credential item exists (an auth_key that names no item leaves the row without one). Logged
//! as log_params does. Throws models::KnownError "Connection already exists" with info {"key"}
//! when a connection with the key is stored, models::NoEngineError for an engine name that is
//! empty, missing or not registered, what the engine's construction throws, and the state
//! database's errors (an IntegrityError when a simultaneous call stored the key first).
//! Nothing is stored when it throws.
std::string store_new(models::ConnectionParams item);

//! Writes the given fields of `item` that hold a value into the stored connection `ref` and
//! answers the key it had before: options of the stored map that item's custom_options lacks
//! keep their stored values; an auth_key becomes the row id of that credential item (an
//! unknown key leaves auth_id as it is). Nothing is checked or recomputed: a new engine, host
//! or path keeps the old key, and a given connection_key replaces it. Throws
//! models::KnownError 404 "Connection not found" with info {"key"} when no row answers `ref`
//! (nothing is written), and the state database's errors (for a connection_key another
//! connection has). An edit with nothing to write writes nothing and answers the key.
std::string store_edit(models::ConnectionParams item, const ConnectionRef& ref);

//! Deletes the connection with row id `connection_id` with its cached OpenID token (one
//! transaction), and then, in a second operation, every application of a settings set to it
//! (connection_settings::unlink_connection). Its credential item, the settings sets and
//! everything else that names it stay. Nothing happens for an id no row
//! has. Throws the state database's errors.
void delete_(std::int64_t connection_id);

// ---- interchange entries ----

//! The stored connection `ref` as an interchange entry: its key, name, engine and stored
//! option map, and the key of its credential item in place of the row id (none when it has
//! none or the item is gone); none when no row answers `ref`. Throws what load throws.
[[nodiscard]] std::optional<models::ConnectionParams> export_(const ConnectionRef& ref);

//! The answers of import_items, by connection key.
inline constexpr std::string_view k_imported = "imported";
inline constexpr std::string_view k_already_exists = "already exists";

//! Imports interchange entries in list order, matched by connection_key only: a stored key is
//! "already exists" and its connection stays as it is; any other entry is stored with
//! store_new under its key (linked to the credential item its auth_key names when that item is
//! stored at that moment) and is "imported". An entry without a key is stored under the key
//! store_new computes, which the answer names. A key met twice is answered once, in its first
//! place, with the later answer. Throws what store_new throws and stops at that entry; the
//! entries before it stay stored.
util::OrderedMap<std::string> import_items(std::vector<models::ConnectionParams> data);

}  // namespace vexa::core::connection_store

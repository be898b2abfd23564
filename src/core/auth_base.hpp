#pragma once
// Credentials: the registries of storage classes and credential kinds, and the credential store
// over the state tables `auth_data` (the items) and `auth_tokens` (cached OpenID tokens).
//
// A storage class (AuthData) names the options an item holds and which of them are secrets;
// a credential kind (AuthType) is what a user picks for a connection and names its storage
// class, or none for a default kind that stores nothing ("none"). Both enter an AuthRegistry
// through explicit register calls that start-up makes in order; the registry is then only read,
// from any thread, without locks. Tests may build registries of their own.
//
// The store keeps each item's secret options (its storage class's encrypted_options) encrypted
// under the installation key (core/security.hpp) in the table; decrypted values live only in
// the items that its operations return. Each operation opens its own state-database
// connections; nothing holds a lock or a transaction across two of them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common.hpp"
#include "models/auth.hpp"
#include "models/common.hpp"
#include "state_database.hpp"
#include "util/ordered_map.hpp"

namespace vexa::core::auth_base {

// ---- registries ----

//! A storage class.
struct AuthData {
    std::string name;                            //!< registry key, lower case ("basic")
    std::string class_name;                      //!< type name the log shows ("BasicAuthData")
    std::vector<std::string> valid_options;      //!< descriptive: nothing checks content against it
    std::vector<std::string> encrypted_options;  //!< stored encrypted
    std::vector<std::string> allow_ui_decrypt;   //!< decrypted also when loaded for display
};

//! A credential kind.
struct AuthType {
    std::string name;        //!< registry key and the auth_type of its items, lower case
    std::string class_name;  //!< type name the log shows ("BasicAuthType")
    std::shared_ptr<const AuthData> storage_class = nullptr;  //!< null for a default kind
    //! The kind's input form; null for the empty form.
    std::function<std::vector<models::UserOption>()> options = nullptr;

    //! The input form: options() or the empty list.
    std::vector<models::UserOption> get_options() const;
};

//! The two registries. Filled once at start-up, read afterwards; not synchronised.
class AuthRegistry {
  public:
    //! Logs "Registering auth data <class_name>" and "  <name>" at debug level and stores the
    //! class under its name, replacing an earlier one of that name in its place.
    void register_auth_data(std::shared_ptr<const AuthData> data);
    //! The same for a kind ("Registering auth type ..."); a kind without a storage class also
    //! joins default_classes(), which never loses a name.
    void register_auth_type(AuthType type);

    //! The storage classes and kinds in the order of their first registration.
    const util::OrderedMap<std::shared_ptr<const AuthData>>& data_classes() const {
        return data_classes_;
    }
    const util::OrderedMap<std::shared_ptr<const AuthType>>& classes() const { return classes_; }
    //! The names of the default kinds, in the order they were registered.
    const std::vector<std::string>& default_classes() const { return default_classes_; }
    bool is_default_kind(std::string_view name) const;

    //! The kind registered under the lower-cased `name`, or null; an empty or unknown name is
    //! logged at error level (core::get_named_class).
    std::shared_ptr<const AuthType> get_auth_type(std::string_view name) const;
    //! The storage class of the kind `auth_type`; null for a default kind. Throws
    //! util::HttpError 404 "Auth type '<auth_type>' not found." when no kind has that name.
    std::shared_ptr<const AuthData> get_storage_class(std::string_view auth_type) const;

  private:
    util::OrderedMap<std::shared_ptr<const AuthData>> data_classes_;
    util::OrderedMap<std::shared_ptr<const AuthType>> classes_;
    std::vector<std::string> default_classes_;
};

//! The process-wide registries that the store uses.
AuthRegistry& auth_registry();

//! auth_registry().get_storage_class(auth_type).
std::shared_ptr<const AuthData> get_storage_class(std::string_view auth_type);

// ---- tables ----

//! The lookups of auth_data (id auth_id, key auth_key).
const ItemTable& auth_table();

//! Creates auth_data, auth_tokens and their two indexes when missing, on `conn`.
void create_tables(sqlite::SqliteConnection& conn);
//! For a database of a version below 2: replaces the old token columns of auth_tokens by
//! `content`. The first step that fails ends the upgrade; its error is logged at debug level.
void update_tables(sqlite::SqliteConnection& conn, int version);
//! Start-up's call, before the connection tables are upgraded: create_tables() and then
//! update_tables() with state_db's user_version, in one connection scope. Throws the state
//! database's errors.
void init_tables();
//! Start-up's call after update_user_version(): for each default kind, in registration order,
//! adds its item (auth_type and auth_key its name) when no item has that key.
void create_default();

//! The row id of the item with `key`; none without a match, and none without a database call
//! for a none key.
std::optional<std::int64_t> get_id(const std::optional<std::string>& key);
//! The key of the item with row id `item_id`; none without a match.
std::optional<std::string> get_key(std::optional<std::int64_t> item_id);

//! Which item: by its key or by its row id (the id decides when both are given).
struct AuthRef {
    std::optional<std::string> key = std::nullopt;
    std::optional<std::int64_t> item_id = std::nullopt;
};

//! The row as the table holds it (content still JSON text), or none. Throws
//! std::invalid_argument when `ref` names neither a key nor an id.
std::optional<sqlite::Row> get_raw_record(const AuthRef& ref);

// ---- cached tokens ----

//! The `content` of each auth_tokens row of the connection `connection_id`, in the order the
//! table reads them; a null content as none, any other non-text value in its JSON text.
[[nodiscard]] std::vector<std::optional<std::string>> token_contents(std::int64_t connection_id);
//! Replaces the rows of the connection `connection_id` by one row holding `content`, in one
//! transaction: a reader sees the old row or the new one, never none. Throws the state
//! database's errors; nothing changes then.
void replace_token(std::int64_t connection_id, const std::string& content);
//! Deletes the rows of the connection `connection_id` on `conn`, the caller's scope (a
//! connection that goes takes its token along: its row id may come back for another one).
void delete_tokens(sqlite::SqliteConnection& conn, std::int64_t connection_id);

// ---- secrets ----

//! Encrypts, in place under `key`, each of the kind's encrypted options that the content holds
//! with a value other than null. Nothing for a none content or a default kind. Throws the 404
//! of get_storage_class for an unregistered kind, util::TypeError for a secret that is no text.
void encrypt_content(models::AuthDataParams& item, std::string_view key);
void encrypt_content(models::AuthDataItem& item, std::string_view key);
//! Decrypts, in place under `key`, the encrypted options (with `for_ui`: only those of
//! allow_ui_decrypt) that hold a value; a value that does not decrypt becomes null. Throws as
//! encrypt_content, and what crypto's decrypt throws for a value that is not in stored form.
void decrypt_content(models::AuthDataParams& item, std::string_view key, bool for_ui = false);
void decrypt_content(models::AuthDataItem& item, std::string_view key, bool for_ui = false);

// ---- the store ----

//! Stores a new item and returns its key: for a default kind its name and nothing is written;
//! for an item without content its auth_type and nothing is written; otherwise the given fields
//! (secrets encrypted under the installation key unless `do_encrypt` is false), content as
//! JSON text, under a new time-based UUID key (any key the item carried is replaced). Logged as
//! log_full does, without the content's values.
std::string store_new(models::AuthDataParams item, bool do_encrypt = true);

//! Edits the stored item `ref` with the given fields of `item` and returns the key the item had
//! before: a none auth_type takes the stored one; options of the stored content that the
//! edit's content lacks keep their stored values (when both hold content); secrets are
//! encrypted again; a given none content is written as the JSON text "null". Throws
//! std::invalid_argument when no item answers `ref`; nothing is written then.
std::string store_edit(models::AuthDataParams item, const AuthRef& ref);

//! The stored item `ref` with its secrets decrypted under the installation key (with `for_ui`:
//! only those the kind allows for display), or none. Throws the 404 of get_storage_class for
//! an unregistered kind with content, util::ValidationError for a row that is no item.
std::optional<models::AuthDataItem> load(const AuthRef& ref, bool for_ui = false);
//! The same on `connection`, the caller's scope.
std::optional<models::AuthDataItem> load(const AuthRef& ref, bool for_ui,
                                         sqlite::SqliteConnection& connection);

//! The items that a listing of many connections names, read in one statement: every row of
//! auth_data is read at construction, and an item is built as load builds it (secrets
//! decrypted, the same errors) when it is first asked for, once. For one thread, for the span
//! of one listing.
class ItemCache {
  public:
    //! Reads auth_data on `connection`. Throws the state database's errors.
    explicit ItemCache(sqlite::SqliteConnection& connection);
    //! What load(ref) answers from the rows read (an id decides when both are given; of the
    //! rows with a key, the first). Throws what load throws for that row, every time it is
    //! asked for; std::invalid_argument when `ref` names neither.
    const std::optional<models::AuthDataItem>& load(const AuthRef& ref);

  private:
    std::vector<sqlite::Row> rows_;
    std::unordered_map<std::int64_t, std::size_t> by_id_;     // row of each auth_id
    std::unordered_map<std::string, std::size_t> by_key_;     // first row of each auth_key
    std::vector<std::optional<models::AuthDataItem>> built_;  // by row, once built
};

//! The row ids of every item in table order, or of the item `auth_id` alone (empty when there
//! is no such item).
std::vector<std::int64_t> list_ids(std::optional<std::int64_t> auth_id = std::nullopt);
//! Deletes the item `auth_id`, whatever uses it; nothing for an id no item has.
void delete_(std::int64_t auth_id);
//! The items without a name that no stored connection uses, as rows of auth_id and auth_key.
std::vector<sqlite::Row> unused_unnamed();

// ---- export and import ----

//! The item `ref` in export form: all five fields given, its secrets encrypted under
//! `export_key` instead of the installation key; none when no item answers `ref`. An item
//! without content needs no key. Throws std::invalid_argument when a secret is to be encrypted
//! and `export_key` is no key (an empty text, say).
std::optional<models::AuthDataParams> export_(std::string_view export_key, const AuthRef& ref);

//! The answers of import_items, by the key each item carries in the file.
inline constexpr std::string_view k_wrong_password = "wrong password";
inline constexpr std::string_view k_imported = "imported";
inline constexpr std::string_view k_already_exists = "already exists";
inline constexpr std::string_view k_overwritten = "overwritten";

//! Imports exported items in list order and answers, for each item's key, one of the four
//! texts above. An item whose secrets do not all decrypt under `export_key` (another key, a
//! value not in stored form, an unregistered kind) is "wrong password" and skipped. An item
//! whose key is stored is "overwritten" (the stored name and the stored options it lacks kept)
//! with `replace_auth_data`, else "already exists". Any other item is stored as new under the
//! key it carries, so that connections imported after it, which name their credential by that
//! key, find it; an item without a key gets a new one, and the answer names that. Errors other
//! than decryption (the state database's) end the import; items before stay imported.
util::OrderedMap<std::string> import_items(std::string_view export_key,
                                           std::vector<models::AuthDataParams> data,
                                           bool replace_auth_data = true);

}  // namespace vexa::core::auth_base

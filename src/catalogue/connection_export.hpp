#pragma once
// The connections interchange file as a whole (models::ConnectionsExport): everything an
// installation needs to use the stored connections of another one, namely the connections
// (but never the local analytic context's, key "vaz"), the credential items they use, the
// settings sets and their applications. Elements name each other by key only.
//
// Secrets never travel in the clear: credential items carry their secret options encrypted
// under an export key, derived from a password the user gives (with the installation's salt,
// so only an installation with the same salt reads it back) or, without one, the default
// export key of export_key.txt. Connection entries, settings and links carry no secrets.
//
// An import matches every element by its key; it is not one transaction: each insert and
// update commits as it happens, and a failure leaves what was imported before it. It reads
// the credential items first, keeping their keys, so that the connections imported next find
// the items they name. Every operation opens its own state-database connections; any thread.

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "models/connection.hpp"
#include "util/known_error.hpp"
#include "util/ordered_map.hpp"
#include "util/record.hpp"

namespace vexa::catalogue::connection_export {

//! The export key of an export: derived from `password` with the installation's salt and
//! `iterations` rounds when a password is given (the empty text included); else the default
//! export key, none when the installation has none.
[[nodiscard]] std::optional<std::string> export_key(const std::optional<std::string>& password,
                                                    unsigned iterations = core::k_key_iterations);
//! The key an import reads credential items with: derived from `password` when it is given and
//! not empty; else the default export key, none when the installation has none.
[[nodiscard]] std::optional<std::string> import_key(const std::optional<std::string>& password,
                                                    unsigned iterations = core::k_key_iterations);

//! Every stored connection except the one with the key "vaz", in storage order, as
//! interchange entries (connection_store::export_).
[[nodiscard]] std::vector<models::ConnectionParams> connection_export();

//! The whole interchange document; every list an array, empty when there is nothing. `auth`
//! holds each credential item that a stored connection names (the "vaz" one's included), in the
//! order of the connections that first name them, its
//! secrets encrypted under export_key(password); the key is derived only when there is an item
//! to export. Throws util::KnownError 400 "No password provided" when an item has a secret
//! and there is no key (no password and no default export key), the key errors of
//! core/crypto.hpp for a default export key that is no key, and the state database's errors.
[[nodiscard]] models::ConnectionsExport connection_export_all(
    const std::optional<std::string>& password, unsigned iterations = core::k_key_iterations);

//! What an import did, by element: credential items and connections by their key in the file
//! ("imported", "already exists", "overwritten", "wrong password"), settings sets by key
//! ("Added", "Overwritten"), and one text per link in file order ("Added", "already applied",
//! "No setting", "No connection").
struct ConnectionsImport {
    std::string status = "ok";
    util::OrderedMap<std::string> auth;
    util::OrderedMap<std::string> connections;
    util::OrderedMap<std::string> settings;
    std::vector<std::string> settings_links;
    util::FieldSet fields_set;
};
BOOST_DESCRIBE_STRUCT(ConnectionsImport, (), (status, auth, connections, settings, settings_links))

//! Imports a whole document, in this order:
//!  1. the credential items, when `auth` holds any, read with import_key(password)
//!     (auth_base::import_items with `replace_auth_data`; a new item keeps its key);
//!  2. the connections (connection_store::import_items): a stored key is left alone;
//!  3. the settings sets, when `settings` is not null: a new key is added, a stored one
//!     overwritten with the file's fields that are not null (a null option map is the text
//!     "null");
//!  4. the links, when `settings` and `settings_links` are not null: a link is added when its
//!     set is one of this document's, its connection is stored and the same application is not
//!     (connection_settings::is_applied).
//! Throws util::KnownError 400 "No password provided" when `auth` holds items and there is
//! no key; nothing is imported then. Throws what connection_store::import_items throws (an
//! unknown engine), which ends the import there, and the state database's errors (a set
//! without key or name).
[[nodiscard]] ConnectionsImport connection_import_all(models::ConnectionsExport data,
                                                      const std::optional<std::string>& password,
                                                      bool replace_auth_data = true,
                                                      unsigned iterations = core::k_key_iterations);

}  // namespace vexa::catalogue::connection_export

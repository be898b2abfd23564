#pragma once
// The router /auth (tag "auth"): the forms of the credential kinds, and the stored credential
// items created, edited, deleted when no connection uses them, listed with the connections that
// use each, shown one at a time, and cleaned of unnamed items nobody uses. Items are named by
// the query parameter `auth_key` (dependencies::auth_key_dep).
//
// Answers never carry a decrypted secret: items are loaded for display, so only the options a
// kind lets the user interface read are decrypted. The handlers keep no state and run on many
// threads at once; each statement opens its own state-database connection.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "http/route_table.hpp"

namespace vexa::api::auth {

//! The routes of /auth, in their order.
[[nodiscard]] http::RouteTable router();

//! The credential entries of every item (or of the item with row id `auth_id`), in storage
//! order: the item's six fields as loaded for display, then `connections`, the {name,
//! connection_key} of each stored connection that uses it. Throws what loading an item throws.
[[nodiscard]] std::vector<nlohmann::ordered_json> auth_list_with_filter(
    std::optional<std::int64_t> auth_id = std::nullopt);

}  // namespace vexa::api::auth

// User variables in the catalogue interchange: their import (they travel as user_var_store's
// get_var answers them).
#include "catalogue/query_store.hpp"
#include "catalogue/user_var.hpp"
#include "catalogue/user_var_store.hpp"

namespace vexa::catalogue::user_var {

using models::ConflictDecision;
using models::ConflictLocation;
using models::import_action;
using models::ImportAction;
using models::ImportConflict;
using models::UserVarExport;

namespace {

// Turns a query key into the query_id member of a record. JSON null stands for no query:
// get_stored reads it back as a fixed value, and in an update it leaves the stored binding alone.
nlohmann::ordered_json query_id_of(const std::optional<std::string>& query_key) {
    if (!query_key || query_key->empty()) return nullptr;
    const std::optional<std::int64_t> id = query_store::get_query_id({.key = *query_key});
    return id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json();
}

}  // namespace

// Looks the name up, adds the variable if it is new, and otherwise lets import_action choose from
// the comparison and the caller's decision. Only the replace and merge cases write to an existing
// row.
std::optional<ImportConflict> import_item(const UserVarExport& new_item,
                                          std::optional<ConflictDecision> decision) {
    ImportConflict conflict{.key = new_item.name, .location = ConflictLocation::variable};
    const std::optional<UserVarExport> stored = user_var_store::get_var(new_item.name);
    if (!stored) {
        user_var_store::add({{"name", new_item.name},
                             {"is_string", new_item.is_string},
                             {"val", new_item.val},
                             {"query_id", query_id_of(new_item.query_key)}});
        return std::nullopt;
    }
    // is_string is left out of the comparison, so a variable that differs in nothing else counts
    // as having equal content.
    const bool content_eq = stored->val == new_item.val && stored->query_key == new_item.query_key;
    switch (import_action(conflict, stored->name == new_item.name, content_eq, decision)) {
        case ImportAction::none:
            return std::nullopt;
        case ImportAction::conflict:
            return conflict;
        case ImportAction::replace:
        case ImportAction::merge: {
            // The export record carries no row id, so it is looked up by name; if the row has gone
            // since get_var, nothing is written.
            const std::optional<std::int64_t> var_id = user_var_store::get_var_id(new_item.name);
            if (var_id) {
                user_var_store::update(*var_id, {{"val", new_item.val},
                                                 {"query_id", query_id_of(new_item.query_key)}});
            }
            return std::nullopt;
        }
    }
    // Each case above returns, so this is reached only by an action without a case.
    return conflict;
}

}  // namespace vexa::catalogue::user_var

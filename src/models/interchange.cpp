#include "models/interchange.hpp"

#include <algorithm>

#include "util/error.hpp"

namespace vexa::models {

bool ImportConflict::is_error_present(const std::vector<ImportConflict>& data) {
    return std::any_of(data.begin(), data.end(),
                       [](const ImportConflict& conflict) { return conflict.warning.has_value(); });
}

ImportAction import_action(ImportConflict& conflict, bool name_eq, bool content_eq,
                           std::optional<ConflictDecision> decision) {
    if (name_eq && content_eq) return ImportAction::none;
    conflict.decision =
        content_eq ? ConflictDecision::name_conflict : ConflictDecision::content_conflict;
    if (!decision) return ImportAction::conflict;
    switch (*decision) {
        case ConflictDecision::ignore:
            return ImportAction::none;
        case ConflictDecision::replace:
            return ImportAction::replace;
        case ConflictDecision::merge:
            return ImportAction::merge;
        default:
            return ImportAction::conflict;
    }
}

bool KeyList::add(std::string key) {
    if (!seen_.insert(key).second) return false;
    keys_.push_back(std::move(key));
    return true;
}

bool KeyList::contains(std::string_view key) const { return seen_.contains(std::string(key)); }

std::int64_t mapped_connection(const ConnectionMap& map, const std::optional<std::string>& key) {
    const auto found = key ? map.find(*key) : map.end();
    if (found == map.end()) {
        // The document's own inconsistency: the caller's to mend, not a failure of the service.
        throw util::HttpError(400, "The document names the connection " +
                                       (key ? "'" + *key + "'" : std::string("None")) +
                                       ", which it does not list");
    }
    return found->second;
}

}  // namespace vexa::models

/*
 * Holds the steps importers and exporters share: judging an imported item against the stored one,
 * collecting keys without repeats, finding the local id of a connection, and laying out and
 * writing the document's text. Nothing here touches the database; import_action only names what
 * the caller has to do.
 */
#include "models/interchange.hpp"

#include <algorithm>

#include "compat.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"
#include "util/output_file.hpp"
#include "util/replacing_file.hpp"

namespace vexa::models {

bool ImportConflict::is_error_present(const std::vector<ImportConflict>& data) {
    return std::any_of(data.begin(), data.end(),
                       [](const ImportConflict& conflict) { return conflict.warning.has_value(); });
}

ImportAction import_action(ImportConflict& conflict, bool name_eq, bool content_eq,
                           std::optional<ConflictDecision> decision) {
    if (name_eq && content_eq) return ImportAction::none;
    // Recorded before the user's decision is looked at, so `conflict` describes the difference
    // even when the result is replace, merge or none. `decision` is a copy and is not affected by
    // this write.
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
    // The set gets a copy, which leaves `key` intact for the move into the list; both must always
    // hold the same texts.
    if (!seen_.insert(key).second) return false;
    keys_.push_back(std::move(key));
    return true;
}

bool KeyList::contains(std::string_view key) const { return seen_.contains(std::string(key)); }

std::int64_t mapped_connection(const ConnectionMap& map, const std::optional<std::string>& key) {
    // A missing key and an unknown key both end up as end(), so one test covers them.
    const auto found = key ? map.find(*key) : map.end();
    if (found == map.end()) {
        // The document's own inconsistency: the caller's to mend, not a failure of the service.
        throw util::HttpError(400, "The document names the connection " +
                                       (key ? "'" + *key + "'" : std::string("None")) +
                                       ", which it does not list");
    }
    return found->second;
}

std::string interchange_text(const nlohmann::ordered_json& json) {
    std::string text = util::dump_indent2(json);
    if constexpr (is_unix) {
        return text;
    } else {
        // Texts inside are escaped, so every line feed is a line end of the layout.
        std::string out;
        // Room for one added character in every 16 is only an estimate; shorter lines just make
        // the string grow.
        out.reserve(text.size() + text.size() / 16);
        for (const char c : text) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    }
}

void write_interchange_file(const std::string& text, const std::string& path) {
    util::replace_file(path, [&](const std::filesystem::path& temp) {
        util::OutputFile file(temp);
        file.write(text);
        // Closed explicitly while an exception can still leave the callback, before replace_file
        // goes on with the finished temporary file.
        file.close();
    });
}

}  // namespace vexa::models

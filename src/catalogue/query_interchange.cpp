// Saved queries in the catalogue interchange: their export record and their import.
#include <utility>

#include "catalogue/query.hpp"
#include "catalogue/query_store.hpp"
#include "catalogue/user_var.hpp"
#include "util/record.hpp"

namespace vexa::catalogue::query {

using models::ConflictDecision;
using models::ConflictLocation;
using models::ConflictWarning;
using models::ConnectionMap;
using models::ExportUses;
using models::import_action;
using models::ImportAction;
using models::ImportConflict;
using models::mapped_connection;
using models::Query;
using models::QueryExport;

// The row comes from a LEFT JOIN, so a query whose connection was deleted still gives a row, with
// a null connection_key. It is turned away before `uses` is touched, so a query that is not
// exported leaves no connection or variable behind in it.
std::optional<QueryExport> get_export(const std::string& query_key, ExportUses& uses) {
    std::optional<sqlite::Row> row = query_store::export_row(query_key);
    // A query whose connection is gone cannot run anywhere the document goes.
    if (!row || !row->at("connection_key").is_string() ||
        row->at("connection_key").get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    const sqlite::Value& name = row->at("connection_name");
    // Queries on the same connection share one entry under its key: a later query overwrites the
    // name with the same one instead of adding a duplicate. A null connection name travels as
    // none.
    uses.connections.insert_or_assign(
        row->at("connection_key").get<std::string>(),
        name.is_string() ? std::optional(name.get<std::string>()) : std::nullopt);
    if (row->at("query").is_string()) {
        for (std::string& variable : user_var::get_names(row->at("query").get<std::string>())) {
            uses.variables.add(std::move(variable));
        }
    }
    return util::from_json<QueryExport>(*row);
}

// The lookup goes by key alone. A record with a new key but a name already in use therefore takes
// the insert branch and is stopped there by the UNIQUE name column.
std::optional<ImportConflict> import_item(const QueryExport& new_item,
                                          std::optional<ConflictDecision> decision,
                                          const ConnectionMap& connection_map) {
    ImportConflict conflict{.key = new_item.query_key, .location = ConflictLocation::query};
    const std::optional<Query> stored = query_store::get_query({.key = new_item.query_key});
    if (!stored) {
        nlohmann::ordered_json record = util::to_json(new_item);
        // The members of the record become the columns of the insert. `queries` has a
        // connection_id column but no connection_key, so the travelling key is exchanged for the
        // local row id and then erased.
        record["connection_id"] = mapped_connection(connection_map, new_item.connection_key);
        record.erase("connection_key");
        query_store::add(record);
        // The query is kept, but the user is told that its author cannot be trusted.
        if (new_item.query_sign && !new_item.query_sign->empty() && !check_signature(record)) {
            conflict.warning = ConflictWarning::wrong_signature;
            return conflict;
        }
        return std::nullopt;
    }
    // Only name and text decide whether the two differ; a changed description or signature alone
    // is not noticed here.
    const bool name_eq = stored->name == new_item.name;
    const bool content_eq = stored->query == new_item.query;
    switch (import_action(conflict, name_eq, content_eq, decision)) {
        case ImportAction::none:
            return std::nullopt;
        case ImportAction::conflict:
            return conflict;
        case ImportAction::replace:
        case ImportAction::merge: {
            const nlohmann::ordered_json record = util::to_json(new_item);
            nlohmann::ordered_json update = nlohmann::ordered_json::object();
            // The signature covers the query text followed by the author, so these fields have to
            // be written together. Key, description and connection are not in the list and keep
            // their stored values.
            for (const char* field :
                 {"name", "query", "author", "author_pub", "author_sign", "query_sign"}) {
                update[field] = record.at(field);
            }
            query_store::update(stored->query_id, update);
            return std::nullopt;
        }
    }
    // Each case above returns, so this line is reached only by a value outside the enumerators
    // handled there.
    return conflict;
}

}  // namespace vexa::catalogue::query

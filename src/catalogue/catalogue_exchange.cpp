/*
 * Writes the catalogue's models, queries, MD queries, connections and variables into one document
 * and reads such a document back. Export collects what is referred to in one shared record of
 * uses, walking from MD queries to models to queries, so that the connections and variables needed
 * are known when their turn comes. Import first resolves connection keys to local ids, then
 * imports the other kinds in the order of their dependencies, gathering conflicts for the caller
 * to decide. A further function empties the stores of models and queries through one database
 * connection.
 */
#include "catalogue/catalogue_exchange.hpp"

#include <map>
#include <utility>

#include "catalogue/connection_store.hpp"
#include "catalogue/data_model.hpp"
#include "catalogue/data_model_store.hpp"
#include "catalogue/md_query.hpp"
#include "catalogue/query.hpp"
#include "catalogue/query_removal.hpp"
#include "catalogue/query_store.hpp"
#include "catalogue/user_var.hpp"
#include "catalogue/user_var_store.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"
#include "util/record.hpp"

namespace vexa::catalogue::catalogue_exchange {

using models::ConflictDecision;
using models::ConnectionID;
using models::ConnectionMap;
using models::DataModelContent;
using models::DataModelExport;
using models::ExportUses;
using models::ImportConflict;
using models::MainExport;
using models::MDQueryExport;
using models::QueryExport;
using models::UserVarExport;

namespace {

using Decisions = std::map<std::string, ConflictDecision, std::less<>>;

std::optional<ConflictDecision> decision_for(const Decisions& decisions, const std::string& key) {
    // No record for the key gives an empty result, which tells an importer that nothing has been
    // decided about this item yet.
    const auto found = decisions.find(key);
    if (found == decisions.end()) return std::nullopt;
    return found->second;
}

//! Appends the conflict answered, if any.
void collect(std::vector<ImportConflict>& conflicts, std::optional<ImportConflict> conflict) {
    if (conflict) conflicts.push_back(std::move(*conflict));
}

}  // namespace

MainExport export_all(const std::vector<std::string>& models,
                      const std::vector<std::string>& queries,
                      const std::vector<std::string>& md_queries) {
    ExportUses uses;
    // An empty list means all keys, not none, and each of the three lists is judged separately:
    // asking for the model "m1" with the other two left empty exports that one model with all
    // queries and all MD queries.
    for (std::string key : models.empty() ? catalogue::data_model_store::model_keys() : models) {
        uses.models.add(std::move(key));
    }
    for (std::string key : queries.empty() ? query_store::keys() : queries) {
        uses.queries.add(std::move(key));
    }

    // These go first because each export receives `uses`; whatever it adds there must be in place
    // before the models and queries are walked.
    std::vector<MDQueryExport> res_md_queries;
    for (const std::string& key : md_queries.empty() ? catalogue::md_query::keys() : md_queries) {
        if (auto item = catalogue::md_query::get_export(key, uses)) {
            res_md_queries.push_back(std::move(*item));
        }
    }
    std::vector<DataModelExport> res_models;
    for (const std::string& key : uses.models.keys()) {
        // A key for which no model is found is left out of the document without an error.
        std::optional<DataModelExport> model = data_model::get_export(key);
        if (!model) continue;
        // A model brings its queries along: if "m1" has an entry on the query "q1", then "q1" is
        // exported too, even when the caller listed only other queries.
        for (const DataModelContent& entry : model->content) uses.queries.add(entry.query_key);
        res_models.push_back(std::move(*model));
    }
    std::vector<QueryExport> res_queries;
    // Indexed: the query exports add connections and variables, never queries.
    for (std::size_t i = 0; i < uses.queries.keys().size(); ++i) {
        if (auto item = query::get_export(uses.queries.keys()[i], uses)) {
            res_queries.push_back(std::move(*item));
        }
    }
    std::vector<ConnectionID> res_connections;
    for (const auto& [key, name] : uses.connections) {
        // A connection recorded without a name is skipped. Only its key and name are exported, so
        // the importing side needs a connection with the same key.
        if (name) res_connections.push_back({.connection_key = key, .name = *name});
    }
    std::vector<UserVarExport> res_variables;
    for (const std::string& name : uses.variables.keys()) {
        if (auto variable = user_var_store::get_var(name)) {
            res_variables.push_back(std::move(*variable));
        }
    }
    debug_log(util::to_json(res_variables));

    MainExport document;
    document.models = std::move(res_models);
    document.queries = std::move(res_queries);
    document.connections = std::move(res_connections);
    document.variables = std::move(res_variables);
    document.md_queries = std::move(res_md_queries);
    return document;
}

std::vector<ImportConflict> import_all(
    const MainExport& data, const std::optional<std::vector<ImportConflict>>& decisions) {
    // Queries, variables, models and MD queries share this one map, looked up by key or name
    // alone. If a key occurs twice, the last record wins; without decisions the map stays empty.
    Decisions decided;
    if (decisions) {
        for (const ImportConflict& record : *decisions) {
            decided.insert_or_assign(record.key, record.decision);
        }
    }
    // Every connection first: a document that names one this installation lacks is refused
    // before anything is written.
    ConnectionMap connection_map;
    // Each section of the document is optional, and an absent one is passed over.
    if (data.connections) {
        for (const ConnectionID& connection : *data.connections) {
            const std::optional<std::int64_t> id =
                catalogue::connection_store::get_id(connection.connection_key);
            if (!id) {
                throw util::HttpError(400,
                                      "Connection " + connection.connection_key + " not found");
            }
            // Documents name connections by key, as ids belong to one installation. If "c1" has
            // the id 7 here, the map holds "c1" with 7, and the query and MD query imports receive
            // it.
            connection_map.insert_or_assign(connection.connection_key, *id);
        }
    }

    // Conflicts are gathered rather than thrown. Those short of an error do not stop the run, so
    // one call can report conflicts from all four kinds.
    std::vector<ImportConflict> conflicts;
    if (data.queries) {
        for (const QueryExport& item : *data.queries) {
            collect(conflicts, query::import_item(item, decision_for(decided, item.query_key),
                                                  connection_map));
        }
    }
    // After the queries, whose keys the variables name.
    if (data.variables) {
        for (const UserVarExport& item : *data.variables) {
            collect(conflicts, user_var::import_item(item, decision_for(decided, item.name)));
        }
    }
    // A query that is not trustworthy stops the import before anything uses it.
    if (ImportConflict::is_error_present(conflicts)) return conflicts;
    if (data.models) {
        for (const DataModelExport& item : *data.models) {
            collect(conflicts,
                    data_model::import_item(item, decision_for(decided, item.model_key)));
        }
    }
    // After the models, whose keys MDX queries on a model name.
    if (data.md_queries) {
        for (const MDQueryExport& item : *data.md_queries) {
            collect(conflicts, catalogue::md_query::import_item(
                                   item, decision_for(decided, item.md_query_key), connection_map));
        }
    }
    // An empty list means that no importer had a conflict to report.
    return conflicts;
}

void wipe_all() {
    // The four steps run one after another on the connection handed in, and an exception from one
    // keeps the later ones from running. No step is called for the connection store or the user
    // variables.
    state_db()->connection([](sqlite::SqliteConnection& connection) {
        data_model::wipe(connection);
        query_store::wipe(connection);
        query_removal::forget(connection, std::nullopt);
        catalogue::md_query::wipe(connection);
    });
}

}  // namespace vexa::catalogue::catalogue_exchange

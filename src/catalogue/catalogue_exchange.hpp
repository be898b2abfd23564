#pragma once
// The catalogue as one interchange document (MainExport): the export of chosen data models,
// saved queries and saved MDX queries with what they use, the import of a document with the
// user's decisions, and the wipe of the whole catalogue. Each kind's own member of the family
// (get_export, import_item) does the item's work; this module keeps the order the members rely
// on. The routes that move documents in and out call these and then drop the cached cubes of
// the local models themselves.
//
// Stateless; any thread. An import is not one transaction: each item is written as it is
// imported (a model all at once), so a failure keeps the items before it, and a repeated call
// finds them equal.

#include <optional>
#include <string>
#include <vector>

#include "models/interchange.hpp"

namespace vexa::catalogue::catalogue_exchange {

//! The document of the chosen items, each list of keys standing for every stored item of its
//! kind when it is empty: the MDX queries first (bringing their models, connections and
//! variables), then the chosen and brought models (bringing their source queries), then the
//! chosen and brought queries (bringing their connections and variables), then the connections
//! met (those with a name) and the variables met that are stored. Keys that name nothing are
//! left out; every list is kept in the order first met, the MDX queries in the order given.
//! Throws the state database's errors and util::ValidationError for a stored item that does
//! not form its record.
[[nodiscard]] models::MainExport export_all(const std::vector<std::string>& models,
                                            const std::vector<std::string>& queries,
                                            const std::vector<std::string>& md_queries);

//! Imports `data` with the user's `decisions` (an item takes the decision of the record that
//! carries its key; a later record of the same key wins) and answers every conflict still to
//! decide, in order; an empty list when the document is imported whole. The connections the
//! document lists must be stored: util::HttpError 400 "Connection <key> not found" before
//! anything is written otherwise. Then the queries, the variables and, unless a conflict so far
//! carries a warning (a query whose signature fails: the answer is then the conflicts so far),
//! the models and the MDX queries. Throws what the members throw (models/interchange.hpp).
[[nodiscard]] std::vector<models::ImportConflict> import_all(
    const models::MainExport& data,
    const std::optional<std::vector<models::ImportConflict>>& decisions);

//! Deletes every data model (with its sources, links and measures), saved query (with its
//! column list) and saved MDX query, with what refers to the queries (models/query_removal.hpp:
//! their tasks go, variables computed by them are unbound), in one connection scope.
//! Connections, credentials, variables and batches stay.
void wipe_all();

}  // namespace vexa::catalogue::catalogue_exchange

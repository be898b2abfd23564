#pragma once
// The router /model (tag "model"): data models as the add-in keeps them (create, rename,
// delete, list, describe), their sources (saved queries, each shown by the cube or not) and the
// links between two sources; the lineage graph of a model's queries or of all saved queries; and
// the catalogue as one interchange document: export, import, and the wipe of all models and
// queries.
//
// Each local model's cube is cached by the XMLA endpoint under the model's key: a change of the
// model's sources, links or measures, its removal and /model/refresh drop that entry, an import
// that runs to its end and the wipe drop them all. The handlers keep no state and run on many
// threads at once.

#include "http/route_table.hpp"

namespace vexa::api::data_model {

//! The routes of /model, in their order.
[[nodiscard]] http::RouteTable router();

}  // namespace vexa::api::data_model

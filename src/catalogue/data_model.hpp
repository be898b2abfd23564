#pragma once
// Data models as a whole (models.data_model, the system's DataModel): the look-up of a model,
// its removal with everything that belongs to it, the wipe of all models, and its member of the
// catalogue interchange (get_export, import_item). The rows themselves belong to
// core/data_model.hpp (models, sources, links), models/measure_store.hpp (measures) and
// core/md_query.hpp (saved MDX queries, which name a model by row id).
//
// Model ids are SQLite row ids and are handed out again once the largest is deleted, so nothing
// of a model may outlive it: removing a model removes its sources, links and measures and
// detaches the MDX queries that name it, and wiping the models wipes their measures.
//
// A change of a model as a whole (removal, an import) is one transaction: it is written
// entirely or, when it fails, not at all. Stateless otherwise; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "models/interchange.hpp"
#include "state_database.hpp"
#include "util/known_error.hpp"

namespace vexa::catalogue::data_model {

//! The model_id of the model with that name, else with that key (the name wins; the lowest id
//! when several models have the name); none without a match, and none without a database call
//! when neither is given.
[[nodiscard]] std::optional<std::int64_t> get_model_id(
    const std::optional<std::string>& name = std::nullopt,
    const std::optional<std::string>& key = std::nullopt);

//! Deletes every model with its sources and links, and every measure, on `connection` (the
//! caller's scope commits, with what else it wipes).
void wipe(sqlite::SqliteConnection& connection);

//! Deletes the model's links, sources and measures, in one transaction; the model's row stays.
void clear_content(std::int64_t model_id);
//! The same on `connection`.
void clear_content(sqlite::SqliteConnection& connection, std::int64_t model_id);

//! Removes the model `model_id` in one transaction: its row, its links, sources and measures,
//! and the source of every saved MDX query that names it (catalogue::md_query::detach_source), so
//! that none of them attaches to a later model given the same id. The saved queries stay.
void remove(std::int64_t model_id);

//! The model `model_key` as an interchange record: name, key and visibility, its sources and
//! links in table order (those whose saved query is gone left out), and its measures (an empty
//! list for none); none when no model has the key.
[[nodiscard]] std::optional<models::DataModelExport> get_export(const std::string& model_key);

//! Imports one model of a document, by its key (models/interchange.hpp tells the protocol):
//!  - new key: the model is stored with its sources, links and measures;
//!  - a stored model with equal name, sources and links (in order, visibility included): nothing
//!    (its measures and its own visibility are not compared);
//!  - otherwise the conflict (location model) unless `decision` settles it: ignore keeps the
//!    stored model; replace gives it the incoming name, sources, links and measures (its
//!    visibility stays); merge keeps its name and adds the incoming sources, links and measures
//!    that equal none of its own (an entry the document repeats is added once).
//! Sources and links name their queries by key; a key no saved query has is stored as no query.
//! Every incoming measure's sources are computed and its key and name checked against the
//! stored measures (less those a replace removes) before anything is written, and the model's
//! rows are then written in one transaction, so a failure leaves no trace of the model. Throws
//! util::HttpError 400 with the parser's message for an expression that does not parse, and
//! util::KnownError 400 "Measure <name> already exists" (info {"measure_key": the holder's
//! key}) for a measure whose key or name another measure holds, also one met earlier in the
//! same list; the state database's errors.
[[nodiscard]] std::optional<models::ImportConflict> import_item(
    const models::DataModelExport& new_item, std::optional<models::ConflictDecision> decision);

}  // namespace vexa::catalogue::data_model

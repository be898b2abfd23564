#pragma once
// What goes with a saved query when it is removed. The state tables declare no foreign keys, so
// whatever refers to a saved query by its row id is deleted here with it: the model sources and
// links that name it (core/data_model.hpp) and the tasks that run it (core/tasks.hpp), and the
// user variables whose value it computed are unbound. Otherwise the next query given the same row
// id would be run by those tasks and written to their files, or give those variables their value.
// Every removal of saved queries comes through this module: the deletion of one query and the wipe
// of all of them.
//
// Stateless; any thread may call it.

#include <cstdint>
#include <optional>

#include "state_database.hpp"

namespace vexa::catalogue::query_removal {

//! Deletes the saved query `query_id` (its row and its column list), then what refers to it.
//! Throws the state database's errors.
void remove_query(std::int64_t query_id);

//! Deletes, on `connection`, what refers to the removed saved query `query_id`, or to every
//! saved query when none (a wipe, whose scope commits it with the removal of the queries).
void forget(sqlite::SqliteConnection& connection, std::optional<std::int64_t> query_id);

}  // namespace vexa::catalogue::query_removal

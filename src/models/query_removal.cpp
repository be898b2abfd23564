/*
 * Deletes a saved query, then its tasks; the task step also runs alone on a connection the caller
 * holds.
 */
#include "models/query_removal.hpp"

#include "core/tasks.hpp"
#include "models/query_store.hpp"

namespace vexa::models::query_removal {

void remove_query(std::int64_t query_id) {
    query_store::delete_(query_id);
    // Comes second: if delete_ throws, the tasks are not reached here.
    state_db()->connection(
        [&](sqlite::SqliteConnection& connection) { forget(connection, query_id); });
}

void forget(sqlite::SqliteConnection& connection, std::optional<std::int64_t> query_id) {
    core::tasks::delete_query_tasks(connection, query_id);
}

}  // namespace vexa::models::query_removal

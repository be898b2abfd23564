#include "catalogue/query_removal.hpp"

#include "catalogue/data_model_store.hpp"
#include "catalogue/query_store.hpp"
#include "catalogue/tasks.hpp"
#include "catalogue/user_var_store.hpp"

namespace vexa::catalogue::query_removal {

void remove_query(std::int64_t query_id) {
    query_store::delete_(query_id);
    state_db()->connection([&](sqlite::SqliteConnection& connection) {
        // Its id is handed out again: no model may keep it as a source or in a link, no task
        // may run it and no variable may take its value from it.
        catalogue::data_model_store::remove_query(connection, query_id);
        forget(connection, query_id);
    });
}

void forget(sqlite::SqliteConnection& connection, std::optional<std::int64_t> query_id) {
    catalogue::tasks::delete_query_tasks(connection, query_id);
    user_var_store::unbind_query(connection, query_id);
}

}  // namespace vexa::catalogue::query_removal

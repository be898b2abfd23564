#pragma once
// The router /tasks (tag "Tasks"): batches and their tasks as the add-in keeps them (create,
// edit, delete, list), the run of one task, and the run of a batch with its report streamed task
// by task. Batches and tasks are named by the query parameters `batch_key` and `task_key`,
// resolved by the request dependencies (api/dependencies.hpp) before a handler runs; the listing
// of tasks and the run of one task read their key as a plain parameter.
//
// The handlers keep no state and run on many threads at once; the work is core/tasks.hpp's.

#include "http/route_table.hpp"

namespace vexa::api::tasks {

//! The routes of /tasks, in their order.
[[nodiscard]] http::RouteTable router();

}  // namespace vexa::api::tasks

/*
 * Each handler turns the arguments of one request into a call on the catalogue store and wraps the
 * outcome as JSON, or as a stream for a batch run. The two routes that write a task share
 * task_record(), which resolves the body's keys to ids and then reads the raw body again to check
 * the members that route demands. Failures leave the handlers as exceptions, so an answer is built
 * only once the store call has returned. router() ties the handlers to their paths through lambdas
 * that look up each value in http::Args by its parameter descriptor.
 */
#include "api/tasks.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/dependencies.hpp"
#include "catalogue/tasks.hpp"
#include "http/exceptions.hpp"
#include "logger_conf.hpp"
#include "models/tasks.hpp"
#include "util/record.hpp"
#include "util/uuid.hpp"

namespace vexa::api::tasks {

namespace {

namespace store = catalogue::tasks;
using Json = nlohmann::ordered_json;

// The whole answer of an edit or a delete. The two add handlers build their own object instead,
// since they also have to hand back the new key.
Json status_ok() { return {{"status", "ok"}}; }

// What a new task needs beyond its keys: without a target or a format it could never run, and
// it would break the listing of tasks.
struct NewTaskTarget {
    // The initial csv only gives the member a defined value before parsing. Because format is
    // marked required, a body without it is refused and not read as csv.
    models::ExportFormat format = models::ExportFormat::csv;
    std::string path;
    static constexpr util::FieldInfo field_info[] = {{.member = "format", .required = true},
                                                     {.member = "path", .required = true}};
};
// The member list here and the strings in field_info both repeat the names of the struct's
// members, so a rename or a new member has to be carried through all three places.
BOOST_DESCRIBE_STRUCT(NewTaskTarget, (), (format, path))

// An edit names the format again (a stored task's path may stay).
struct EditedTaskFormat {
    models::ExportFormat format = models::ExportFormat::csv;
    static constexpr util::FieldInfo field_info[] = {{.member = "format", .required = true}};
};
BOOST_DESCRIBE_STRUCT(EditedTaskFormat, (), (format))

// Refuses a task body that lacks what `Required` requires, with the 422 answer that names each
// member, as the body's validation would have.
template <class Required>
void require_members(const http::Args& args) {
    // The raw body is parsed a second time and the result dropped: only the refusal matters here,
    // and the values that get stored come from the item parsed earlier. Errors other than
    // ValidationError pass through unchanged.
    try {
        (void)util::from_json<Required>(Json::parse(args.request().body));
    } catch (const util::ValidationError& error) {
        // Taken as a copy so that the locations can be rewritten before the list is moved into the
        // new exception.
        std::vector<util::ErrorDetail> problems = error.errors();
        // The check sees the body as its root, while the answer gives locations within the
        // request: a problem at "path" becomes "body", "path".
        for (util::ErrorDetail& problem : problems) problem.loc.insert(problem.loc.begin(), "body");
        throw http::RequestValidationError(std::move(problems));
    }
}

// The row of a task body: its query and batch resolved (the query first; 404 for a missing or
// unknown key), then its members checked.
template <class Required>
store::TaskRecord task_record(const http::Args& args, const models::TaskEdit& item) {
    const std::int64_t query_id = dependencies::get_query_id(item.query_key);
    const std::int64_t batch_id = dependencies::get_batch_id(item.batch_key);
    // Comes after both lookups, which fixes the answer when several things are wrong: a body with
    // an unknown query_key and no path gets the 404, not the 422.
    require_members<Required>(args);
    // task_key is copied as the body gave it. An edit passes it on like that; task_new()
    // overwrites it before storing.
    return {.task_key = item.task_key,
            .batch_id = batch_id,
            .query_id = query_id,
            .format = item.format,
            .path = item.path};
}

http::Response batch_new(const models::BatchEdit& item) {
    debug_log("New batch");
    // The key is made here and not taken from the caller. It is returned only after add_batch()
    // has come back, so a client never receives the key of a batch whose insert threw.
    const std::string key = util::uuid1();
    store::add_batch(key, item.name, item.description);
    return http::json_response({{"status", "ok"}, {"batch_key", key}});
}

http::Response batch_edit(std::int64_t item_id, const models::BatchEdit& item) {
    // The work sits in the lambda so that it runs inside log_params, which passes the lambda's
    // response through as the route's answer. The captures are references to the handler's own
    // parameters and hold only while this call lasts.
    return log_params(
        "batch_edit",
        [&] {
            store::update_batch(item_id, item);
            return http::json_response(status_ok());
        },
        log_kw("item_id", item_id), log_kw("item", item));
}

http::Response batch_delete(std::int64_t item_id) {
    return log_params(
        "batch_delete",
        [&] {
            store::delete_batch(item_id);
            return http::json_response(status_ok());
        },
        log_kw("item_id", item_id));
}

// The unused argument is there to fit the handler signature: the route registers this function
// directly, without a lambda around it.
http::Response batch_list(http::Args&) {
    return http::json_response(util::to_json(store::get_batch_records()));
}

http::Response task_new(const http::Args& args, const models::TaskEdit& item) {
    debug_log("New task");
    const std::string key = util::uuid1();
    // NewTaskTarget demands both format and path. When a key is unknown or a member missing, this
    // throws before anything is stored.
    store::TaskRecord record = task_record<NewTaskTarget>(args, item);
    // Replaces whatever task_key the body carried, so it has to stand between building the record
    // and storing it. Without it the stored key and the one in the answer could differ.
    record.task_key = key;
    store::add_task(record);
    return http::json_response({{"status", "ok"}, {"task_key", key}});
}

http::Response task_edit(const http::Args& args, std::int64_t item_id,
                         const models::TaskEdit& item) {
    return log_params(
        "task_edit",
        [&] {
            // The record is built inside the lambda, so a 404 or 422 raised on the way also passes
            // through log_params. EditedTaskFormat asks for format alone: a body without a path
            // gets past the check, and item.path goes to the store as it is.
            store::update_task(item_id, task_record<EditedTaskFormat>(args, item));
            return http::json_response(status_ok());
        },
        log_kw("item_id", item_id), log_kw("item", item));
}

http::Response task_delete(std::int64_t item_id) {
    return log_params(
        "task_delete",
        [&] {
            store::delete_task(item_id);
            return http::json_response(status_ok());
        },
        log_kw("item_id", item_id));
}

// A missing parameter arrives as nullopt and is handed on unchanged, so the store can tell "no
// batch given" from an empty key.
http::Response task_list(const std::optional<std::string>& batch_key) {
    return http::json_response(util::to_json(store::get_task_records(batch_key)));
}

http::Response task_a_run(const std::string& task_key) {
    // The run is finished before the answer is begun, unlike batch_run(), so an error that escapes
    // task_run() can still become an error answer.
    return http::json_response(util::to_json(store::task_run(task_key)));
}

http::Response batch_run(std::int64_t batch_id) {
    // The generator goes to the response, which sends the report piece by piece. Once sending has
    // begun the status code is fixed, so the outcome of a later task can show only in the body.
    return http::Response::streamed(store::batch_generator(batch_id), "application/json");
}

}  // namespace

http::RouteTable router() {
    http::RouteTable table("/tasks", {"Tasks"});
    const auto& batch_id = dependencies::batch_key_dep();
    const auto& task_id = dependencies::task_key_dep();
    const auto batch = http::body<models::BatchEdit>("item");
    const auto task = http::body<models::TaskEdit>("item");

    // The lambdas here capture by value because the table is returned and outlives the local
    // descriptors. A descriptor that a lambda reads also stands in that route's params.
    table.add({.method = "POST",
               .path = "/batch_add",
               .name = "batch_new",
               .handler = [=](http::Args& a) { return batch_new(a[batch]); },
               .params = {batch},
               .summary = "Create new batch"});
    table.add({.method = "POST",
               .path = "/batch_edit",
               .name = "batch_edit",
               .handler = [=](http::Args& a) { return batch_edit(a[batch_id], a[batch]); },
               .params = {batch_id, batch},
               .summary = "Edit batch"});
    table.add({.method = "POST",
               .path = "/batch_delete",
               .name = "batch_delete",
               .handler = [=](http::Args& a) { return batch_delete(a[batch_id]); },
               .params = {batch_id},
               .summary = "Delete batch"});
    table.add({.method = "GET",
               .path = "/batch_list",
               .name = "batch_list",
               .handler = batch_list,
               .summary = "Get batch list"});
    table.add({.method = "POST",
               .path = "/task_add",
               .name = "task_new",
               .handler = [=](http::Args& a) { return task_new(a, a[task]); },
               .params = {task},
               .summary = "Create new task"});
    // The handler gets the whole Args besides the parsed item, as in task_add, because
    // require_members() needs the raw request body.
    table.add({.method = "POST",
               .path = "/task_edit",
               .name = "task_edit",
               .handler = [=](http::Args& a) { return task_edit(a, a[task_id], a[task]); },
               .params = {task_id, task},
               .summary = "Edit task"});
    table.add({.method = "POST",
               .path = "/task_delete",
               .name = "task_delete",
               .handler = [=](http::Args& a) { return task_delete(a[task_id]); },
               .params = {task_id},
               .summary = "Delete task"});
    const auto listed_batch = http::query<std::optional<std::string>>("batch_key", std::nullopt);
    table.add({.method = "GET",
               .path = "/task_list",
               .name = "task_list",
               .handler = [=](http::Args& a) { return task_list(a[listed_batch]); },
               .params = {listed_batch},
               .summary = "Get task list"});
    // Given no default, unlike the optional batch_key of the listing above: a run has to name its
    // task.
    const auto task_key = http::query<std::string>("task_key");
    table.add({.method = "POST",
               .path = "/task_run",
               .name = "task_a_run",
               .handler = [=](http::Args& a) { return task_a_run(a[task_key]); },
               .params = {task_key},
               .summary = "Run single task"});
    table.add({.method = "POST",
               .path = "/batch_run",
               .name = "batch_run",
               .handler = [=](http::Args& a) { return batch_run(a[batch_id]); },
               .params = {batch_id},
               .summary = "Run batch"});
    return table;
}

}  // namespace vexa::api::tasks

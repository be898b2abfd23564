// The order of a batch's tasks: the files each task writes and the files its query reads.

#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "catalogue/query_store.hpp"
#include "catalogue/tasks.hpp"
#include "core/file_set.hpp"
#include "logger_conf.hpp"
#include "sql/duck_parser.hpp"
#include "util/ntpath.hpp"

namespace vexa::catalogue::tasks {

namespace {

std::optional<std::string> text_column(const sqlite::Row& row, const char* column) {
    const sqlite::Value& value = row.value(column, sqlite::Value());
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// The root_path option of the connection's stored options, read as the file engines read it;
// none without a connection or without the option. Throws sqlite::OperationalError "malformed
// JSON" for stored options that are not JSON, the text SQLite's own reading of them gave.
std::optional<std::string> root_path_of(const sqlite::Row& row) {
    const std::optional<std::string> stored = text_column(row, "custom_options");
    if (!stored) return std::nullopt;
    const nlohmann::ordered_json options = nlohmann::ordered_json::parse(*stored, nullptr, false);
    if (options.is_discarded()) {
        throw sqlite::OperationalError("malformed JSON", 0, std::source_location::current());
    }
    if (!options.is_object()) return std::nullopt;
    return core::FilesOptions(util::from_json<util::JsonObject>(options)).root_path();
}

// The bare name of every table the text reads, CTE references included. The text is read in
// DuckDB's dialect, the local context's, whatever its connection.
std::vector<std::string> table_names(const std::optional<std::string>& text) {
    const sql::ParsedStatement parsed = sql::DuckParser::shared().parse(text.value_or(""));
    if (!parsed.ok()) throw util::ValueError(*parsed.error);
    std::vector<std::string> names;
    names.reserve(parsed.tables.size());
    for (const sql::TableRef& table : parsed.tables) names.push_back(table.name);
    return names;
}

}  // namespace

std::optional<QuerySource> get_query(const std::string& query_name) {
    const std::optional<sqlite::Row> row = catalogue::query_store::get_source(query_name);
    if (!row) return std::nullopt;
    return QuerySource{.query_name = text_column(*row, "query_name").value_or(query_name),
                       .query_text = text_column(*row, "query_text"),
                       .connection_key = text_column(*row, "connection_key"),
                       .root_path = root_path_of(*row)};
}

bool is_file(std::string_view path) { return util::ntpath::has_extension(path, known_extensions); }

std::string get_path_key(std::string_view path) {
    return util::ntpath::without_extension(path, known_extensions);
}

std::set<std::string> fill_sources(const std::string& query_name, const QueryLookup& lookup) {
    std::set<std::string> result;
    std::set<std::string> expanded = {query_name};
    std::vector<QuerySource> work;
    if (std::optional<QuerySource> first = lookup(query_name)) work.push_back(std::move(*first));
    while (!work.empty()) {
        const std::vector<QuerySource> level = std::exchange(work, {});
        for (const QuerySource& query : level) {
            const bool on_local_context = query.connection_key == "vaz";
            const std::string root = query.root_path.value_or("");
            const bool root_file = !root.empty() && is_file(root);
            if (root_file) result.insert(get_path_key(root));
            // Only the local context's names and a root folder's tables lead to files: texts of
            // other connections are not parsed, so a dialect that DuckDB does not read (MySQL's
            // backquotes) stops no batch.
            const bool root_folder = !root.empty() && !root_file;
            if (!on_local_context && !root_folder) continue;
            const std::vector<std::string> tables = table_names(query.query_text);
            if (on_local_context) {
                for (const std::string& name : tables) {
                    if (expanded.contains(name)) continue;
                    std::optional<QuerySource> found = lookup(name);
                    if (!found) continue;
                    expanded.insert(name);
                    work.push_back(std::move(*found));
                }
            }
            if (root_folder) {
                for (const std::string& name : tables)
                    result.insert(util::ntpath::join(root, name));
            }
        }
    }
    return result;
}

std::vector<std::int64_t> get_exec_order(const std::vector<TaskRow>& tasks,
                                         const QueryLookup& lookup) {
    return log_full(
        "get_exec_order",
        [&] {
            std::map<std::int64_t, std::string> provide;
            std::set<std::string> pending;  // dst: the keys that unplaced tasks will write
            std::map<std::int64_t, std::set<std::string>> src;
            std::vector<std::int64_t> tasks_left;
            for (const TaskRow& task : tasks) {
                tasks_left.push_back(task.task_id);
                const std::string key = task.path ? get_path_key(*task.path) : std::string();
                if (!key.empty()) {
                    provide[task.task_id] = key;
                    pending.insert(key);
                }
                src[task.task_id] = task.query_name ? fill_sources(*task.query_name, lookup)
                                                    : std::set<std::string>{};
            }
            std::vector<std::int64_t> res;
            std::size_t previous = tasks.size() + 1;
            while (!tasks_left.empty() && tasks_left.size() < previous) {
                previous = tasks_left.size();
                const std::vector<std::int64_t> pass = std::exchange(tasks_left, {});
                for (const std::int64_t id : pass) {
                    bool ready = true;
                    for (const std::string& key : src[id]) ready = ready && !pending.contains(key);
                    if (!ready) {
                        tasks_left.push_back(id);
                        continue;
                    }
                    res.push_back(id);
                    // The key leaves the pending set with its first writer placed, so readers
                    // later in this pass may run.
                    if (const auto provided = provide.find(id); provided != provide.end())
                        pending.erase(provided->second);
                }
            }
            if (!tasks_left.empty()) throw TaskLoopException();
            return res;
        },
        tasks);
}

}  // namespace vexa::catalogue::tasks

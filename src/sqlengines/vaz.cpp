#include "sqlengines/vaz.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "catalogue/connection_store.hpp"
#include "catalogue/query.hpp"
#include "catalogue/query_store.hpp"
#include "catalogue/user_var.hpp"
#include "compat.hpp"
#include "data/duck_load.hpp"
#include "data/duck_stream.hpp"
#include "duck/config.hpp"
#include "logger_conf.hpp"
#include "sql/duck_parser.hpp"
#include "sql/quoting.hpp"
#include "state_database.hpp"
#include "util/known_error.hpp"
#include "vexa_config.hpp"

namespace vexa::sqlengines {

namespace fs = std::filesystem;

namespace {

std::atomic<std::shared_ptr<VazContext>> g_context;

constexpr std::string_view k_vaz = "vaz";
// The table a source is loaded into before it takes its name; temporary tables belong to one
// run's connection, so one name serves every run.
constexpr std::string_view k_staging = "__vaz_staging";
// How far a DuckDB source may run ahead of its load: every row ends up in memory anyway, and a
// result that fits is produced at DuckDB's full speed. Beyond it the source waits on the load.
constexpr std::size_t k_load_read_ahead = std::size_t{1} << 30;

std::string quote_name(std::string_view name) {
    return sql::quote_identifier(sql::Dialect::duckdb, name);
}
// A temporary table of the run's connection, so that a table of the same name in the
// database itself is never the one dropped.
std::string temp_table(std::string_view name) { return "temp.main." + quote_name(name); }

// The saved queries being materialised on this thread, outermost first: a source that leads
// back to one of them would recurse without end.
thread_local std::vector<std::string> t_materialising;

class MaterialisingGuard {
  public:
    explicit MaterialisingGuard(const std::string& name) {
        if (std::find(t_materialising.begin(), t_materialising.end(), name) !=
            t_materialising.end()) {
            std::string chain;
            for (const std::string& outer : t_materialising) chain += outer + " -> ";
            throw util::KnownError("Query " + name + " refers back to itself: " + chain + name);
        }
        t_materialising.push_back(name);
    }
    ~MaterialisingGuard() { t_materialising.pop_back(); }
    MaterialisingGuard(const MaterialisingGuard&) = delete;
    MaterialisingGuard& operator=(const MaterialisingGuard&) = delete;
};

std::string strip_quotes(std::string name) {
    const auto is_quote = [](char c) { return c == '"' || c == '\''; };
    const auto first = std::find_if_not(name.begin(), name.end(), is_quote);
    const auto last = std::find_if_not(name.rbegin(), name.rend(), is_quote).base();
    if (first >= last) return std::string();
    return std::string(first, last);
}

}  // namespace

// The context's SQL joins results the service loads into it itself; it has no file to read.
VazContext::VazContext(std::string path)
    : path_(std::move(path)),
      connection_(duck::open_database(path_, duck::Config().without_file_access())) {}

duck::Connection VazContext::connect() { return duck::Connection(connection_.database()); }

void init_vaz() {
    const fs::path folder = get_temp_folder_name();
    fs::create_directories(folder);
    const fs::path file = folder / k_vaz_file_name;
    if (settings()->vaz_on_disk) {
        g_context.store(std::make_shared<VazContext>(file.string()));
        return;
    }
    auto context = std::make_shared<VazContext>(std::string(k_vaz_memory_name));
    g_context.store(std::move(context));
    // A log left without its database would be replayed into the next vaz.db.
    fs::remove(file);
    fs::remove(fs::path(file.string() + ".wal"));
}

std::shared_ptr<VazContext> vaz_context() {
    auto context = g_context.load();
    if (!context) throw std::logic_error("the local analytic context is not open yet");
    return context;
}

std::vector<std::string> tables_in_query(std::string_view query) {
    const sql::ParsedStatement parsed = sql::DuckParser::shared().parse(query);
    if (!parsed.ok()) throw util::KnownError(*parsed.error);
    std::vector<std::string> names;
    for (std::string& name : parsed.table_names()) {
        std::string stripped = strip_quotes(std::move(name));
        if (std::find(names.begin(), names.end(), stripped) == names.end()) {
            names.push_back(std::move(stripped));
        }
    }
    return names;
}

std::size_t load_temp_table(duck::Connection& target, std::string_view name,
                            data::BatchStream& stream, data::LoadOptions options) {
    const std::size_t rows =
        data::load_table(target, k_staging, stream, data::TableScope::temporary, options);
    target.execute("DROP TABLE IF EXISTS " + temp_table(name) + "; ALTER TABLE " +
                   temp_table(k_staging) + " RENAME TO " + quote_name(name));
    return rows;
}

SourceLoad load_source(duck::Connection& target, std::string_view name, core::Connection& source,
                       std::string_view text, std::optional<std::int64_t> limit, bool keep_order) {
    data::LoadOptions options{
        .max_rows = limit && *limit > 0
                        ? std::optional<std::size_t>(static_cast<std::size_t>(*limit))
                        : std::nullopt,
        // A source in the local context itself streams from the DuckDB threads that would do
        // the parallel insert; its rows go in through the appender.
        .keep_order = keep_order || dynamic_cast<EngineConnectionVAZ*>(&source) != nullptr};
    auto* duck_source = dynamic_cast<DuckSource*>(&source);
    if (duck_source) duck_source->set_read_ahead(k_load_read_ahead);
    core::Reporter report = source.execute_query(text, duck_source ? std::nullopt : limit);
    // The source's engine is released however the load ends.
    struct CloseSource {
        core::Connection& source;
        ~CloseSource() {
            try {
                source.close();
            } catch (const std::exception& error) {
                // The load's own outcome is what the caller needs to hear.
                error_log("closing the source failed: " + std::string(error.what()));
            }
        }
    } close_source{source};
    if (!report.streamer) return {.rows = 0, .error = report.error};
    std::unique_ptr<data::BatchStream> stream = report.get_duckdb_source();
    if (!stream) {
        // A frame stream without rows has no frame to type its columns: the table gets the
        // columns its driver described, with the driver's types, so that a statement reads an
        // empty result instead of failing. A column the driver could not type is text, which
        // compares with anything.
        auto schema = std::make_shared<data::Schema>(report.columns_without_rows());
        if (schema->empty()) {
            throw util::KnownError("Query " + std::string(name) + " returned no columns");
        }
        for (data::Field& column : *schema) {
            if (column.type.id == data::TypeId::null) {
                column.type = data::make_type(data::TypeId::string);
            }
        }
        stream = data::stream_of(data::Flavour::arrow, std::move(schema), {});
    }
    return {.rows = load_temp_table(target, name, *stream, options), .error = std::nullopt};
}

// ---- the engine ----

EngineConnectionVAZ::~EngineConnectionVAZ() = default;

std::string EngineConnectionVAZ::calculate_key() const { return std::string(k_vaz); }

duck::Connection& EngineConnectionVAZ::run_connection() {
    if (!run_) run_.emplace(vaz_context()->connect());
    return *run_;
}

void EngineConnectionVAZ::close() {
    log_params(
        "EngineConnectionVAZ.close",
        [&] {
            debug_log("clearing VAZ cache");
            for (const std::string& name : loaded_) {
                debug_log("clearing " + name);
                if (run_) run_->execute("DROP TABLE IF EXISTS " + temp_table(name));
            }
            loaded_.clear();
            run_.reset();
            debug_log("clearing VAZ cache done");
        },
        *this);
}

nlohmann::ordered_json EngineConnectionVAZ::check() {
    try {
        if (fs::exists(state_db()->get_full_db_path())) return {{"status", "ok"}};
    } catch (const std::logic_error&) {
        // no state database opened in this process
    }
    return {{"status", "error"}};
}

std::vector<data::Value> EngineConnectionVAZ::get_tables(bool) {
    std::vector<data::Value> names;
    for (const sqlite::Value& name : catalogue::query_store::names()) {
        names.push_back(data::from_json(name));
    }
    return names;
}

std::vector<data::Value> EngineConnectionVAZ::get_views(bool) { return {}; }

std::optional<core::Rows> EngineConnectionVAZ::get_fields(bool, std::string_view table_name,
                                                          std::string_view) {
    core::Rows rows;
    const auto fields = catalogue::query::get_fields(
        catalogue::query_store::get_query_id({.name = std::string(table_name)}));
    for (const auto& [column_name, data_type] : fields) {
        rows.push_back({data::Value(column_name), data::Value(data_type)});
    }
    return rows;
}

void EngineConnectionVAZ::initialize_context(std::string_view query) {
    log_params(
        "EngineConnectionVAZ.initialize_context",
        [&] {
            debug_log("creating context");
            const std::vector<std::string> names = tables_in_query(query);
            debug_log(nlohmann::ordered_json(names));
            for (const std::string& name : names) {
                const std::optional<models::Query> found =
                    catalogue::query_store::get_query({.name = name});
                if (!found) throw util::KnownError("Query not found: " + name);
                const models::Query& saved = *found;
                debug_log(util::to_json(saved));
                const std::shared_ptr<core::Connection> source =
                    catalogue::connection_store::load_instance({.item_id = saved.connection_id});
                if (!source) throw util::KnownError("Connection not found for query " + name);
                if (!catalogue::query::passes_access_gate(saved, *source)) {
                    throw util::KnownError("Invalid query signature, execution aborted");
                }
                const MaterialisingGuard guard(name);
                const std::string text = catalogue::user_var::calculate(
                    saved.query, sql::dialect_from_name(source->engine_class().dialect));
                const SourceLoad load = load_source(run_connection(), name, *source, text,
                                                    core::default_query_max_rows());
                if (load.error) throw util::KnownError("Query " + name + " failed: " + *load.error);
                debug_log("Table " + name + " copied");
                if (std::find(loaded_.begin(), loaded_.end(), name) == loaded_.end()) {
                    loaded_.push_back(name);
                }
            }
        },
        *this, query);
}

std::unique_ptr<data::BatchStream> EngineConnectionVAZ::exec(std::string_view query,
                                                             std::optional<std::int64_t> limit) {
    return log_params(
        "EngineConnectionVAZ.exec",
        [&]() -> std::unique_ptr<data::BatchStream> {
            initialize_context(query);
            return stream_run(run_connection(), query, engine_class().batch_size);
        },
        *this, query, limit);
}

std::vector<std::string> EngineConnectionVAZ::get_registered_tables() {
    return vaz_context()->with_connection([](duck::Connection& connection) {
        data::DuckStream views(
            connection.query("SELECT DISTINCT view_name\nFROM duckdb_views()\nWHERE NOT internal"));
        std::vector<std::string> names;
        while (std::optional<data::Batch> batch = views.next()) {
            for (std::size_t row = 0; row < batch->num_rows(); ++row) {
                names.emplace_back(batch->column(0).text(row));
            }
        }
        return names;
    });
}

void EngineConnectionVAZ::create_record() {
    const std::string key(k_vaz);
    catalogue::connection_store::add_builtin(key, key);
}

core::EngineClass vaz_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionVAZ";
    engine.name = std::string(k_vaz);
    engine.display_name = "Гетерогенные источники (запросы к результатам других запросов)";
    engine.icon_file = "DuckDb.svg";
    engine.dialect = "duckdb";
    engine.kind = models::ConnectionKind::local;
    engine.factory = core::engine_factory<EngineConnectionVAZ>();
    return engine;
}

void register_vaz() { core::engine_registry().register_engine(vaz_engine_class()); }

}  // namespace vexa::sqlengines

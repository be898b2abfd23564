// The file engine base: the cache modes (where a key's database lives and when its files are
// loaded again), loading the file set into tables, and the catalogue and queries on them.
#include "sqlengines/file_duckdb.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "compat.hpp"
#include "data/duck_load.hpp"
#include "data/error.hpp"
#include "duck/database.hpp"
#include "duck/error.hpp"
#include "logger_conf.hpp"
#include "sql/quoting.hpp"
#include "sqlengines/csv_encoding.hpp"
#include "util/error.hpp"
#include "util/known_error.hpp"
#include "util/text_forms.hpp"

namespace vexa::sqlengines {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_tables_query =
    "SELECT DISTINCT table_name FROM duckdb_tables() WHERE NOT internal";

// How long refresh() waits for the requests still reading a cache file before it gives up.
constexpr std::chrono::seconds k_refresh_wait{30};

// What the process keeps for one connection key. The load lock serialises opens that may load,
// rebuilds and refreshes of the key; the rest is guarded by the registry's mutex.
struct KeyState {
    std::mutex load_mutex;
    //! The memory cache entry: the loaded in-memory database; null: no entry.
    std::shared_ptr<duck::Database> memory_db;
    //! Counts the in-memory databases of the key given up (refresh, failed or empty loads), so
    //! that a new one never joins an old instance that a running request still holds.
    unsigned generation = 0;
    //! The cache file's database while any request holds it.
    std::weak_ptr<duck::Database> file_db;
};

class KeyRegistry {
  public:
    static KeyRegistry& global() {
        static KeyRegistry registry;
        return registry;
    }

    std::shared_ptr<KeyState> state(const std::string& key) {
        std::scoped_lock lock(mutex_);
        std::shared_ptr<KeyState>& state = states_[key];
        if (!state) state = std::make_shared<KeyState>();
        return state;
    }

    bool has_memory_entry(const std::string& key) {
        std::scoped_lock lock(mutex_);
        const auto found = states_.find(key);
        return found != states_.end() && found->second->memory_db != nullptr;
    }

    std::shared_ptr<duck::Database> memory_entry(KeyState& state) {
        std::scoped_lock lock(mutex_);
        return state.memory_db;
    }

    void store_memory_entry(KeyState& state, std::shared_ptr<duck::Database> database) {
        std::scoped_lock lock(mutex_);
        state.memory_db = std::move(database);
    }

    //! Drops the entry (if any) and moves the key to a new in-memory database name.
    void give_up_memory(KeyState& state) {
        std::scoped_lock lock(mutex_);
        state.memory_db.reset();
        ++state.generation;
    }

    std::string memory_name(const std::string& key, KeyState& state) {
        std::scoped_lock lock(mutex_);
        std::string name = ":memory:" + core::key_file_stem(key);
        if (state.generation > 0) name += "_" + std::to_string(state.generation);
        return name;
    }

    std::shared_ptr<duck::Database> file_database(KeyState& state, const std::string& path) {
        std::scoped_lock lock(mutex_);
        std::shared_ptr<duck::Database> database = state.file_db.lock();
        if (!database) {
            database = duck::open_database(path);
            state.file_db = database;
        }
        return database;
    }

    bool file_in_use(KeyState& state) {
        std::scoped_lock lock(mutex_);
        return !state.file_db.expired();
    }

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<KeyState>> states_;
};

[[noreturn]] void bad_value(const std::string& name, const nlohmann::ordered_json& value) {
    throw util::KnownError("Invalid value of option " + name + ": " + value.dump());
}

// One named argument of a load function, written so that a value always stays one value.
std::string load_argument(const models::UserOption& option, const nlohmann::ordered_json& value) {
    const std::string& name = option.name;
    std::string text;
    switch (option.value_type) {
        case models::OptionValueType::bool_:
            if (!value.is_boolean()) bad_value(name, value);
            text = "True";
            break;
        case models::OptionValueType::int_:
            if (!value.is_number_integer()) bad_value(name, value);
            text = std::to_string(value.get<std::int64_t>());
            break;
        case models::OptionValueType::choice: {
            if (!value.is_string()) bad_value(name, value);
            const std::string choice = value.get<std::string>();
            if (!option.options || !option.options->contains(choice)) bad_value(name, value);
            text = sql::string_literal(sql::Dialect::duckdb, choice);
            break;
        }
        default:
            if (!value.is_string()) bad_value(name, value);
            text = sql::string_literal(sql::Dialect::duckdb, value.get<std::string>());
            break;
    }
    return name + "=" + text;
}

// From now on SQL on the connection's database opens no file but the set's own, the decoded
// copies a reload makes and the database's own files: a query on a file connection cannot read
// any other file of the machine, the service's among them. Once per database, as DuckDB never
// turns file access back on; the set is listed now, just after its load.
void seal_file_access(duck::Connection& connection, const core::FilesOptions& files) {
    if (connection.query("SELECT 1 WHERE current_setting('enable_external_access')").row_count() ==
        0) {
        return;
    }
    std::string paths;
    for (const auto& [table, path] : files.get_file_paths()) {
        if (!paths.empty()) paths += ", ";
        paths += sql::string_literal(sql::Dialect::duckdb, path);
    }
    const std::string decoded = (decoded_copies_folder() / "").string();
    connection.execute("SET allowed_paths = [" + paths + "]; SET allowed_directories = [" +
                       sql::string_literal(sql::Dialect::duckdb, decoded) +
                       "]; SET enable_external_access = false");
}

}  // namespace

bool is_option_set(const nlohmann::ordered_json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get<std::string>().empty();
    return !value.empty();
}

models::UserOption member_option(std::string name, std::string display_name,
                                 models::OptionValueType type,
                                 std::optional<models::OptionDefault> default_value) {
    models::UserOption option;
    option.name = std::move(name);
    option.display_name = std::move(display_name);
    option.value_type = type;
    option.default_value = std::move(default_value);
    return option;
}

std::vector<models::UserOption> duckdb_file_options() {
    std::vector<models::UserOption> options = models::file_options();
    for (models::UserOption& option : models::cache_options()) options.push_back(std::move(option));
    return options;
}

core::EngineClass duckdb_file_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionDuckDBFile";
    engine.dialect = "duckdb";
    engine.kind = models::ConnectionKind::local;
    engine.options = duckdb_file_options;
    engine.factory = core::engine_factory<EngineConnectionDuckDBFile>();
    return engine;
}

EngineConnectionDuckDBFile::EngineConnectionDuckDBFile(
    std::shared_ptr<const core::EngineClass> engine, core::ConnectionSource params,
    core::AuthItem auth_item)
    : Connection(std::move(engine), std::move(params), std::move(auth_item)),
      file_options_(*this) {}

EngineConnectionDuckDBFile::~EngineConnectionDuckDBFile() = default;

std::string_view EngineConnectionDuckDBFile::load_function() const { return {}; }

std::vector<std::string> EngineConnectionDuckDBFile::load_function_params() const { return {}; }

CacheMode EngineConnectionDuckDBFile::cache_mode() const {
    if (file_options_.load_to_memory()) {
        return file_options_.cache() ? CacheMode::memory_cached : CacheMode::memory;
    }
    return file_options_.cache() ? CacheMode::file_cached : CacheMode::file;
}

std::string EngineConnectionDuckDBFile::get_file_cache_path() const {
    const fs::path folder = get_temp_folder_name();
    fs::create_directories(folder);
    return (folder / (core::key_file_stem(key()) + ".db")).string();
}

bool EngineConnectionDuckDBFile::is_loaded() const {
    if (!file_options_.cache()) return false;
    if (file_options_.load_to_memory()) return KeyRegistry::global().has_memory_entry(key());
    return fs::exists(get_file_cache_path());
}

void EngineConnectionDuckDBFile::open() {
    // A result still being read keeps the connection it came from; this object moves on.
    duck_.reset();
    KeyRegistry& registry = KeyRegistry::global();
    const std::shared_ptr<KeyState> state = registry.state(key());
    std::scoped_lock load(state->load_mutex);
    switch (cache_mode()) {
        case CacheMode::memory_cached: {
            if (std::shared_ptr<duck::Database> cached = registry.memory_entry(*state)) {
                duck_ = std::make_unique<duck::Connection>(std::move(cached));
                if (have_cache()) return;
                // Loaded from an empty file set: rebuild, and keep no entry unless that works.
                duck_.reset();
                registry.give_up_memory(*state);
            }
            duck_ = std::make_unique<duck::Connection>(
                duck::open_database(registry.memory_name(key(), *state)));
            try {
                create_views();
                seal_file_access(*duck_, file_options_);
            } catch (...) {
                // The half-loaded database stays this object's; the next open starts anew.
                registry.give_up_memory(*state);
                throw;
            }
            registry.store_memory_entry(*state, duck_->database());
            return;
        }
        case CacheMode::memory:
            duck_ = std::make_unique<duck::Connection>(
                duck::open_database(registry.memory_name(key(), *state)));
            create_views();
            seal_file_access(*duck_, file_options_);
            return;
        case CacheMode::file_cached:
        case CacheMode::file:
            // One read-write handle per cache file: DuckDB cannot hold a file read-only and
            // read-write at once in one process, and other requests may be reading it.
            duck_ = std::make_unique<duck::Connection>(
                registry.file_database(*state, get_file_cache_path()));
            if (cache_mode() == CacheMode::file) {
                create_views(true);
            } else {
                load_cache_file();
            }
            seal_file_access(*duck_, file_options_);
            return;
    }
}

void EngineConnectionDuckDBFile::load_cache_file() {
    if (have_cache()) return;
    // The kept cache file counts as complete once it holds a table, so its tables are committed
    // together: a load cut by a crash or a failing file leaves none, and the next open loads
    // everything again.
    duck::Connection& connection = duck_connection();
    connection.execute("BEGIN TRANSACTION");
    try {
        create_views();
        connection.execute("COMMIT");
    } catch (...) {
        try {
            connection.execute("ROLLBACK");
        } catch (const duck::Error& error) {
            error_log(std::string("rolling back a cache load: ") + error.what());
        }
        throw;
    }
}

bool EngineConnectionDuckDBFile::have_cache() {
    return duck_connection().query(k_tables_query).row_count() > 0;
}

void EngineConnectionDuckDBFile::close() {
    if (cache_mode() == CacheMode::memory) duck_.reset();
}

void EngineConnectionDuckDBFile::refresh() {
    log_params(
        "EngineConnectionDuckDBFile.refresh",
        [&] {
            duck_.reset();
            if (!file_options_.cache()) return;
            KeyRegistry& registry = KeyRegistry::global();
            const std::shared_ptr<KeyState> state = registry.state(key());
            std::scoped_lock load(state->load_mutex);
            if (file_options_.load_to_memory()) {
                // Requests still reading the old database keep it until they are done.
                registry.give_up_memory(*state);
                return;
            }
            // Deleting the file under a live instance would leave DuckDB serving the old data.
            const auto deadline = std::chrono::steady_clock::now() + k_refresh_wait;
            while (registry.file_in_use(*state)) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    throw util::KnownError("The cache of this connection is in use", nullptr, 409);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const std::string path = get_file_cache_path();
            if (fs::exists(path)) fs::remove(path);
            fs::remove(path + ".wal");
        },
        *this);
}

void EngineConnectionDuckDBFile::create_views(bool force) {
    log_params(
        "EngineConnectionDuckDBFile.create_views",
        [&] {
            if (!force && have_cache()) return;
            for (const auto& [table, path] : file_options_.get_file_paths()) {
                create_single_view(table, path);
            }
        },
        *this, force);
}

std::string EngineConnectionDuckDBFile::add_load_parameters(std::string source) const {
    const std::vector<models::UserOption> form = engine_class().custom_option_description();
    const std::vector<std::string> params = load_function_params();
    std::vector<std::string> arguments;
    for (const auto& [name, value] : custom_options()) {
        const auto option = std::find_if(form.begin(), form.end(),
                                         [&](const auto& item) { return item.name == name; });
        if (option == form.end()) {
            debug_log("Unknown option " + name);
            continue;
        }
        if (!is_option_set(value)) continue;
        if (std::find(params.begin(), params.end(), name) == params.end()) continue;
        arguments.push_back(load_argument(*option, value));
    }
    for (const std::string& argument : arguments) source += ", " + argument;
    return source;
}

void EngineConnectionDuckDBFile::create_single_view(std::string_view view_name,
                                                    const std::string& file_path) {
    debug_log("loading view");
    std::string statement = "CREATE OR REPLACE TABLE " +
                            sql::quote_identifier(sql::Dialect::duckdb, view_name) +
                            " AS SELECT * FROM " + std::string(load_function()) + "(" +
                            sql::string_literal(sql::Dialect::duckdb, file_path);
    statement = add_load_parameters(std::move(statement)) + ")";
    debug_log(statement);
    try {
        // Prepared, so that the text is one statement whatever a name or path holds.
        duck_connection().prepare(statement).execute();
    } catch (const duck::Error& error) {
        info_log(std::string(error.what()));
        throw util::HttpError(400, error.what());
    }
    debug_log("loaded");
}

void EngineConnectionDuckDBFile::register_df(data::BatchStream& stream,
                                             std::string_view view_name) {
    debug_log("loading frame into " + sql::quote_identifier(sql::Dialect::duckdb, view_name));
    try {
        data::load_table(duck_connection(), view_name, stream);
    } catch (const duck::Error& error) {
        info_log(std::string(error.what()));
        throw util::HttpError(400, error.what());
    } catch (const data::DataError& error) {
        info_log(std::string(error.what()));
        throw util::HttpError(400, error.what());
    }
}

duck::Connection& EngineConnectionDuckDBFile::duck_connection() {
    if (!duck_) throw std::logic_error("the file engine's database is not open");
    return *duck_;
}

std::string EngineConnectionDuckDBFile::tables_query(bool) const {
    return std::string(k_tables_query);
}

std::string EngineConnectionDuckDBFile::fields_query(bool, std::string_view table_name,
                                                     std::string_view) const {
    return "SELECT column_name, column_type AS data_type, key, (key = 'PRI') AS is_primarykey "
           "FROM (DESCRIBE TABLE " +
           sql::quote_identifier(sql::Dialect::duckdb, table_name) + ")";
}

std::vector<data::Value> EngineConnectionDuckDBFile::get_tables(bool is_admin) {
    if (engine_class().have_preview && !is_loaded()) {
        std::vector<data::Value> names;
        for (std::string& name : get_tables_preview()) names.emplace_back(std::move(name));
        return names;
    }
    core::Reporter report = execute_query(tables_query(is_admin));
    if (!report.error.empty()) throw util::KnownError(report.error);
    return report.flatten_data();
}

std::vector<data::Value> EngineConnectionDuckDBFile::get_views(bool) { return {}; }

std::optional<core::Rows> EngineConnectionDuckDBFile::get_fields(bool is_admin,
                                                                 std::string_view table_name,
                                                                 std::string_view table_type) {
    if (engine_class().have_preview && !is_loaded()) return get_fields_preview(table_name);
    core::Reporter report = execute_query(fields_query(is_admin, table_name, table_type));
    if (!report.error.empty()) throw util::KnownError(report.error);
    return report.plain_data();
}

core::Rows EngineConnectionDuckDBFile::get_fields_preview(std::string_view table_name) {
    return log_params(
        "EngineConnectionDuckDBFile.get_fields_preview",
        [&] {
            const core::PreviewData preview = get_preview_data(table_name, true, true);
            core::Rows rows;
            for (const core::PreviewColumn& column : preview.schema) {
                rows.push_back(
                    {column.name, data::Value(std::string(util::enum_text(column.dtype)))});
            }
            return rows;
        },
        *this, table_name);
}

std::unique_ptr<data::BatchStream> EngineConnectionDuckDBFile::exec(std::string_view query,
                                                                    std::optional<std::int64_t>) {
    open();
    return stream_run(duck_connection(), query, engine_class().batch_size);
}

nlohmann::ordered_json EngineConnectionDuckDBFile::check() {
    if (file_options_.get_file_paths().empty()) {
        return {{"status", "error"}, {"message", "Файлы не найдены"}};
    }
    return {{"status", "ok"}};
}

}  // namespace vexa::sqlengines

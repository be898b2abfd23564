#pragma once
// EngineConnectionDuckDBFile: the base of every file engine (Parquet, JSON, CSV, DBF, workbooks,
// HTML). A file connection names a folder or a file and a pattern (its file set, file_set.hpp);
// the base loads each file of the set as one table of a DuckDB database and answers the
// catalogue and queries from that database. Members say how one file is read: a DuckDB table
// function (load_function, load_function_params) or their own reader (create_single_view
// replaced, frames handed to register_df), and may offer a preview before loading
// (EngineClass::have_preview with Connection's get_preview_nav and get_raw_preview).
//
// Where the database lives is the cache mode (options load_to_memory and cache):
//   memory_cached  ":memory:<key>" kept by the process-wide memory cache, loaded once;
//   memory         ":memory:<key>" while a connection of it is open, loaded at every open
//                  unless the open database already holds a table;
//   file_cached    the cache file Views/<key>.db, loaded while it holds no table (all its
//                  tables in one transaction, so that a cut load leaves none), kept across
//                  restarts until refresh() deletes it;
//   file           the same file, every file loaded again at every open.
//
// Once its files are loaded, a key's database lets SQL open no other file: only the set's files
// (for reloads), the decoded copies of a reload and the database's own files stay open to it.
//
// Threads: an engine object is used by one thread at a time; engine objects of one key share
// the key's database. Each open() takes a DuckDB connection of its own on that database, so a
// result being read never shares its connection; loads, rebuilds and refreshes of one key are
// serialised by the key's load lock, and the memory cache is guarded by a mutex. A database
// that refresh() drops stays alive for the requests still reading it; the next open of the key
// gets a new one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connection.hpp"
#include "core/engine_registry.hpp"
#include "core/file_set.hpp"
#include "data/batch_stream.hpp"
#include "duck/connection.hpp"
#include "models/common.hpp"
#include "sqlengines/duck_source.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

enum class CacheMode { memory_cached, memory, file_cached, file };

//! Whether an option value counts as set, as a member passes options on: not none, false, 0,
//! an empty text or an empty list or mapping.
[[nodiscard]] bool is_option_set(const nlohmann::ordered_json& value);

//! A member's own option: `name`, shown as `display_name`, of `type`, with `default_value`;
//! everything else the record's defaults (no help text or choices, user-writable, shown).
[[nodiscard]] models::UserOption member_option(std::string name, std::string display_name,
                                               models::OptionValueType type,
                                               std::optional<models::OptionDefault> default_value);

//! The base's option form: root_path, path_pattern, include_subdirectories, cache,
//! load_to_memory (new copies of the shared presets on every call).
[[nodiscard]] std::vector<models::UserOption> duckdb_file_options();

//! The base's class: "EngineConnectionDuckDBFile", empty registry name (so it is never
//! registered), dialect "duckdb", kind local, the option form above. Members derive from it.
[[nodiscard]] core::EngineClass duckdb_file_engine_class();

//! What a member engine that reads the files of one extension names in its class.
struct FileEngineNames {
    std::string class_name;  //!< "EngineConnectionParquet"
    std::string name;        //!< the registry name, "parquet"
    std::string display_name;
    std::string icon_file;
    std::string extension;  //!< lower case, without the dot
};

//! The class of the member engine `Engine`: the base's class derived under `names`, for the
//! files of its one extension, made by `Engine`'s factory. The option form stays the base's.
template <class Engine>
[[nodiscard]] core::EngineClass file_engine_class(FileEngineNames names) {
    core::EngineClass engine = duckdb_file_engine_class().derive(std::move(names.class_name));
    engine.name = std::move(names.name);
    engine.display_name = std::move(names.display_name);
    engine.icon_file = std::move(names.icon_file);
    engine.extensions = {std::move(names.extension)};
    engine.factory = core::engine_factory<Engine>();
    return engine;
}

class EngineConnectionDuckDBFile : public core::Connection, public DuckSource {
  public:
    //! Connection's construction (option check, key, credentials), then the file set of the
    //! checked options. Opens and loads nothing.
    EngineConnectionDuckDBFile(std::shared_ptr<const core::EngineClass> engine,
                               core::ConnectionSource params,
                               core::AuthItem auth_item = std::nullopt);
    ~EngineConnectionDuckDBFile() override;

    // ---- what a member declares ----

    //! The DuckDB table function that reads one file, its path first ("read_parquet"); empty
    //! in the base.
    [[nodiscard]] virtual std::string_view load_function() const;
    //! The options whose values become named arguments of load_function(), in no order of
    //! their own (the arguments follow the options' order); none in the base.
    [[nodiscard]] virtual std::vector<std::string> load_function_params() const;

    // ---- file set and cache ----

    [[nodiscard]] core::FilesOptions& file_options() { return file_options_; }
    [[nodiscard]] const core::FilesOptions& file_options() const { return file_options_; }
    [[nodiscard]] CacheMode cache_mode() const;
    //! Views/<key>.db, creating the folder Views (and its parents). Throws
    //! std::filesystem::filesystem_error when it cannot be created.
    [[nodiscard]] std::string get_file_cache_path() const;
    //! Whether the data are cached: false with cache off; in memory, whether the memory cache
    //! has an entry for the key (even one without tables); on file, whether the cache file
    //! exists. Reads no database.
    [[nodiscard]] bool is_loaded() const;
    //! Connects the key's database in the cache mode's way and loads the file set when the
    //! mode requires it (create_views); then closes the database's file access (above), once.
    //! Throws util::PathRefused for a root among the service's files, util::HttpError 400 for
    //! a file that cannot be loaded, duck::Error and std::filesystem::filesystem_error.
    void open() override;
    //! Whether the current database holds a table. Throws std::logic_error when not open.
    [[nodiscard]] bool have_cache();
    //! Lets go of the engine's connection in the memory mode; the other modes keep it until
    //! the engine object goes.
    void close() override;
    //! Closes the engine's connection; with cache on also drops the key's cached database (the
    //! memory cache entry, or the cache file and its write-ahead log once no request uses it).
    //! Loads nothing. Throws util::KnownError 409 when the cache file stays in use, and
    //! std::filesystem::filesystem_error.
    void refresh() override;
    //! Always false: file connections take no credentials.
    [[nodiscard]] bool have_credentials() const { return false; }

    // ---- loading (members' hooks) ----

    //! Loads the file set into the current connection, one create_single_view per file in the
    //! set's order; with `force` false a database holding any table loads nothing. The first
    //! failure ends it; the tables made before stay.
    void create_views(bool force = false);
    //! `source` followed by ", name=value" for each option named in load_function_params()
    //! whose value is set (not none, false, 0 or ""), in the options' order: texts quoted as
    //! SQL literals, booleans True, integers in decimal, choices bare when they are one of the
    //! option's choices. Throws util::KnownError 400 for a value of another type than its
    //! option or a choice not offered.
    [[nodiscard]] std::string add_load_parameters(std::string source) const;
    //! Loads one file into the table `view_name` (created or replaced) on the current
    //! connection, which it neither opens nor closes. The base runs
    //! CREATE OR REPLACE TABLE "<view_name>" AS SELECT * FROM <load_function>('<path>'<args>)
    //! as one prepared statement. Throws util::HttpError 400 with DuckDB's message when the
    //! file cannot be loaded.
    virtual void create_single_view(std::string_view view_name, const std::string& file_path);
    //! Copies a frame stream into the table `view_name` (created or replaced) on the current
    //! connection. Throws util::HttpError 400 with the error's text when it cannot.
    virtual void register_df(data::BatchStream& stream, std::string_view view_name);
    //! The current DuckDB connection, for loaders. Throws std::logic_error when not open.
    [[nodiscard]] duck::Connection& duck_connection();
    [[nodiscard]] bool is_open() const { return duck_ != nullptr; }

    // ---- catalogue and queries ----

    //! "SELECT DISTINCT table_name FROM duckdb_tables() WHERE NOT internal".
    [[nodiscard]] std::string tables_query(bool is_admin) const override;
    //! The four-column description of one table (column_name, data_type, key, is_primarykey).
    [[nodiscard]] std::string fields_query(bool is_admin, std::string_view table_name,
                                           std::string_view table_type) const override;
    //! The preview's names while a previewing engine is not loaded, else the database's
    //! tables (loading them when the mode requires). Throws util::KnownError with the run's
    //! error when the listing fails.
    [[nodiscard]] std::vector<data::Value> get_tables(bool is_admin) override;
    //! Always empty: file connections have no views.
    [[nodiscard]] std::vector<data::Value> get_views(bool is_admin) override;
    //! The preview's [name, dtype] pairs while a previewing engine is not loaded, else the
    //! four-value column rows of the loaded table. Throws util::KnownError with the run's
    //! error when the description fails (a table that does not exist).
    [[nodiscard]] std::optional<core::Rows> get_fields(
        bool is_admin, std::string_view table_name, std::string_view table_type = "table") override;
    //! [name, dtype] of each column of the typed preview with the stored settings and load
    //! schema applied.
    [[nodiscard]] core::Rows get_fields_preview(std::string_view table_name) override;
    //! Opens (and loads as the mode requires) and streams the result of `query` in batches of
    //! batch_size rows. `limit` is not applied here: the text already carries it.
    [[nodiscard]] std::unique_ptr<data::BatchStream> exec(
        std::string_view query,
        std::optional<std::int64_t> limit = core::default_query_max_rows()) override;
    //! {"status": "ok"}, or {"status": "error", "message": "Файлы не найдены"} for an empty file
    //! set. Opens nothing.
    [[nodiscard]] nlohmann::ordered_json check() override;

  private:
    //! The file mode with cache: loads the file set into the cache file unless it holds a table,
    //! all of it in one transaction.
    void load_cache_file();

    core::FilesOptions file_options_;
    std::unique_ptr<duck::Connection> duck_;  // the current connection; null when not open
};

}  // namespace vexa::sqlengines

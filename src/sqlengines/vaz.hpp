#pragma once
// The local analytic context and its engine "vaz": the one DuckDB database of the process in
// which saved queries on the connection "vaz" join the results of other saved queries, kept in
// memory (":memory:vaz") or, with the setting vaz_on_disk, in the file "vaz.db" of the temporary
// folder "Views".
//
// The context is one process-wide object handed out as a shared pointer: init_vaz() opens a new
// one and swaps it in as a whole, so a request that holds the old context finishes its work in
// it, and the old database goes away with its last holder. The context's own connection is used
// by one caller at a time (with_connection); everything here is thread-safe.
//
// A run of the engine (EngineConnectionVAZ::exec) works on a connection of its own to the
// context's database: a streamed DuckDB result ends when its connection runs anything else, and
// runs on other threads, or a nested run for a source that is itself a "vaz" query, must not
// touch its tables. Each saved query the statement names is run on its own connection and loaded
// as a temporary table of the run's connection under the query's name (through a staging table,
// so a failed load leaves no half-built table); the tables vanish with the run's connection
// when the reader of the result closes the engine. A source that fails fails the statement with
// its error, and a statement that leads back to a query being materialised on this thread
// fails instead of recursing.

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connection.hpp"
#include "data/duck_load.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "sqlengines/duck_source.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

//! The name of the context's database when it is kept in memory.
inline constexpr std::string_view k_vaz_memory_name = ":memory:vaz";
//! The file of the context's database, in the temporary folder, when it is kept on disk.
inline constexpr std::string_view k_vaz_file_name = "vaz.db";

class VazContext {
  public:
    //! Opens the database at `path` (a file, or k_vaz_memory_name) and its connection, without
    //! file access for the SQL run there (duck::Config::without_file_access). Throws
    //! duck::Error when DuckDB refuses.
    explicit VazContext(std::string path);
    VazContext(const VazContext&) = delete;
    VazContext& operator=(const VazContext&) = delete;

    //! The database's file, or k_vaz_memory_name.
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] bool on_disk() const { return path_ != k_vaz_memory_name; }
    //! A new connection of its own to the context's database (which it keeps alive). Throws
    //! duck::Error when DuckDB refuses.
    [[nodiscard]] duck::Connection connect();

    //! Runs `body(connection)` with the context's connection while no other caller uses it, and
    //! returns what `body` returns; what it throws passes through.
    template <class F>
    auto with_connection(F&& body) {
        std::scoped_lock lock(mutex_);
        return std::forward<F>(body)(connection_);
    }

  private:
    const std::string path_;
    std::mutex mutex_;
    duck::Connection connection_;  // guarded by mutex_
};

//! Creates the temporary folder (parents included) and opens a new context in the mode that
//! the current settings' vaz_on_disk names: on the file vaz.db there, or in memory, after which
//! a vaz.db left there (and its write-ahead log) is deleted. The new context replaces the
//! current one. Throws std::filesystem::filesystem_error or duck::Error; the current context
//! then stays.
void init_vaz();

//! The current context. Throws std::logic_error before the first init_vaz().
[[nodiscard]] std::shared_ptr<VazContext> vaz_context();

//! The table names of a statement in DuckDB's dialect, as DuckDB's parser finds them (names a
//! WITH list defines left out, schema-qualified names as their dotted text), each once, with
//! leading and trailing '"' and '\'' removed. Throws util::KnownError with the parser's
//! message for a text that does not parse.
[[nodiscard]] std::vector<std::string> tables_in_query(std::string_view query);

//! Loads what is left of `stream` into a temporary table `name` of `target` (seen by that
//! connection only) as data::load_table does with `options`, replacing one of that name only
//! once every row is in: the rows go into a staging table first, which then takes the name.
//! Throws duck::Error and data::DataError as data::load_table does; the table of that name is
//! then as it was. Returns the rows loaded.
std::size_t load_temp_table(duck::Connection& target, std::string_view name,
                            data::BatchStream& stream, data::LoadOptions options = {});

//! What load_source did: the rows it loaded, or the error of a run that failed (nothing loaded).
struct SourceLoad {
    std::size_t rows = 0;
    //! The run's error (Reporter::error) when the source gave no result.
    std::optional<std::string> error;
};

//! Runs `text` on `source` and loads the first `limit` rows of its result (all of them without a
//! positive limit) into the temporary table `name` of `target` (load_temp_table); without
//! `keep_order` the table may hold them in any order. A source whose runs are DuckDB results of
//! this process (DuckSource) runs the text as it is, producing ahead of the load
//! (set_read_ahead), and the load stops at the limit: a LIMIT in the text would make DuckDB
//! produce the rows on one thread. Any other source gets the limit written into the text
//! (execute_query). A result without rows whose driver described its columns gives an empty
//! table of them (a column it could not type is text); the source is closed however the load
//! ends (a failing close is logged). Throws util::KnownError "Query <name> returned no
//! columns" for a result without columns, and what load_temp_table throws; the table of that
//! name is then as it was.
[[nodiscard]] SourceLoad load_source(duck::Connection& target, std::string_view name,
                                     core::Connection& source, std::string_view text,
                                     std::optional<std::int64_t> limit, bool keep_order = true);

//! The engine "vaz" (kind local, dialect duckdb): SQL over the results of saved queries. An
//! object serves one request on one thread and one run at a time: a second exec cuts the
//! stream of the first short.
class EngineConnectionVAZ : public core::Connection, public DuckSource {
  public:
    using Connection::Connection;
    ~EngineConnectionVAZ() override;

    //! Always "vaz".
    [[nodiscard]] std::string calculate_key() const override;
    //! Drops the tables this object materialised and lets go of its connection (the tables are
    //! temporary and would go with it anyway; the drops are logged). Logged as the call
    //! EngineConnectionVAZ.close.
    void close() override;
    //! {"status": "ok"} while the state database is there, else {"status": "error"}.
    [[nodiscard]] nlohmann::ordered_json check() override;
    //! The names of every saved query, in table order.
    [[nodiscard]] std::vector<data::Value> get_tables(bool is_admin) override;
    //! None: the context has no views of its own to offer.
    [[nodiscard]] std::vector<data::Value> get_views(bool is_admin) override;
    //! The column list of the saved query named `table_name` (catalogue::query::get_fields), as
    //! rows [column_name, data_type]; empty for a name no query has.
    [[nodiscard]] std::optional<core::Rows> get_fields(bool is_admin, std::string_view table_name,
                                                       std::string_view table_type) override;

    //! Materialises every saved query that `query` names into this object's connection: for
    //! each name, the query (util::KnownError "Query not found: <name>"), its connection
    //! ("Connection not found for query <name>"), the access gate ("Invalid query signature,
    //! execution aborted"), its text with the variables substituted, a run on its own
    //! connection with the default row limit, and the load. Throws util::KnownError for a
    //! source that fails ("Query <name> failed: <its error>"), that gives no columns, or that
    //! leads back to a query being materialised; duck::Error when the load fails.
    void initialize_context(std::string_view query);
    //! Materialises the sources and answers the statement's result streamed from this object's
    //! connection in batches of batch_size rows. `limit` is not applied here: execute_query has
    //! written it into the text. Logged as the call EngineConnectionVAZ.exec.
    [[nodiscard]] std::unique_ptr<data::BatchStream> exec(
        std::string_view query,
        std::optional<std::int64_t> limit = core::default_query_max_rows()) override;

    //! The views registered on the context's own connection that DuckDB does not mark internal.
    [[nodiscard]] static std::vector<std::string> get_registered_tables();
    //! Adds the stored connection row "vaz" (name, engine and key "vaz") unless a row with that
    //! key exists. Throws the state database's errors.
    static void create_record();

  private:
    duck::Connection& run_connection();

    std::optional<duck::Connection> run_;  // the run's own connection, opened on first use
    std::vector<std::string> loaded_;      // the tables materialised on run_
};

//! The engine's class: "EngineConnectionVAZ", registry name "vaz".
[[nodiscard]] core::EngineClass vaz_engine_class();
//! Registers the engine in the engine registry.
void register_vaz();

}  // namespace vexa::sqlengines

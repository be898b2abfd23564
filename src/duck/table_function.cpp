/*
 * Lets DuckDB pull rows out of a ChunkSource through C callbacks. The bind callbacks declare the
 * columns, and both scan callbacks go through pour(), which fills one chunk under the state's
 * mutex. The state is shared with DuckDB through heap-allocated shared_ptr holders, so it can
 * outlive the C++ object, while the source is only borrowed and is withdrawn by the destructor. A
 * lending is found by its token in a global map at bind time; from then on the statement holds the
 * state itself.
 */
#include "duck/table_function.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "duck/connection.hpp"
#include "duck/detail.hpp"
#include "duck/error.hpp"
#include "util/c_handle.hpp"

namespace vexa::duck {

namespace {

// The rows of a table function, pulled by DuckDB.
struct Feed {
    Feed(std::vector<std::string> column_names, std::vector<LogicalType> column_types,
         ChunkSource& rows)
        : names(std::move(column_names)), types(std::move(column_types)), source(&rows) {}

    // The columns never change after construction, so add_columns() reads them without the mutex.
    const std::vector<std::string> names;
    const std::vector<LogicalType> types;

    // Held for the whole of a fill(), not just for reading the pointer: this keeps two threads out
    // of the source at once and makes withdraw() wait for a fill in progress.
    std::mutex mutex;
    ChunkSource* source;         // guarded by mutex; null once its owner is gone
    std::exception_ptr failure;  // guarded by mutex

    void add_columns(duckdb_bind_info info) const {
        for (std::size_t i = 0; i < types.size(); ++i) {
            duckdb_bind_add_result_column(info, names[i].c_str(), types[i].handle());
        }
    }
    // Once this returns, no fill() is running and none can start, so the owner may destroy the
    // source. Calling it from inside fill() would deadlock, as the mutex is not recursive.
    void withdraw() {
        std::scoped_lock lock(mutex);
        source = nullptr;
    }
    std::exception_ptr failed() {
        std::scoped_lock lock(mutex);
        return failure;
    }
};

// Runs before a state is made, because add_columns() walks the types and takes the name at the
// same index.
void check_columns(const std::vector<std::string>& names, const std::vector<LogicalType>& types) {
    if (names.size() != types.size()) {
        throw std::invalid_argument("a table function needs one name per column type");
    }
    for (const std::string& column : names) detail::c_text(column, "column name");
}

}  // namespace

struct TableFunction::State : Feed {
    using Feed::Feed;
};

struct LentRows::State : Feed {
    State(std::vector<std::string> column_names, std::vector<LogicalType> column_types,
          ChunkSource& rows, idx_t connection)
        : Feed(std::move(column_names), std::move(column_types), rows), connection_id(connection) {}
    // Compared at bind time with the id of the connection that runs the statement.
    const idx_t connection_id;  // of the only connection that may read the rows
};

namespace {

using State = TableFunction::State;

// DuckDB's catalogue entry keeps the state alive through this holder until it drops the function.
using Holder = std::shared_ptr<State>;

// Drops DuckDB's share only; the state itself goes with the last shared_ptr.
void delete_holder(void* holder) { delete static_cast<Holder*>(holder); }

State& state_of(void* extra_info) { return **static_cast<Holder*>(extra_info); }

void bind(duckdb_bind_info info) { state_of(duckdb_bind_get_extra_info(info)).add_columns(info); }

// Nothing to set up: the source carries its own position.
void init(duckdb_init_info) {}

// The chunk DuckDB lends for one call, never destroyed by us.
class LentChunk {
  public:
    explicit LentChunk(duckdb_data_chunk handle) : chunk_(handle) {}
    // Gives the handle back before the member's own destructor would destroy a chunk that belongs
    // to DuckDB.
    ~LentChunk() { chunk_.release(); }
    LentChunk(const LentChunk&) = delete;
    LentChunk& operator=(const LentChunk&) = delete;
    DataChunk& get() { return chunk_; }

  private:
    DataChunk chunk_;
};

// Serves one pull of either kind of function. The lock is taken before the source is looked at, so
// the source cannot be withdrawn between the check and the fill.
void pour(Feed& state, duckdb_function_info info, duckdb_data_chunk output) {
    std::scoped_lock lock(state.mutex);
    LentChunk chunk(output);
    if (state.source == nullptr) {
        chunk.get().set_size(0);
        duckdb_function_set_error(info, "the rows of this table function are no longer there");
        return;
    }
    // Nothing may leave a C callback: a failure becomes the statement's error.
    try {
        state.source->fill(chunk.get());
        return;
    } catch (const std::exception& error) {
        // DuckDB carries only the text on, so the exception itself is kept for failure(). A later
        // failure replaces an earlier one.
        state.failure = std::current_exception();
        duckdb_function_set_error(info, error.what());
    } catch (...) {
        state.failure = std::current_exception();
        duckdb_function_set_error(info, "the rows of a table function failed");
    }
    // Reached only after a failure: rows the source had already written are dropped, so a
    // half-filled chunk is not taken for data.
    chunk.get().set_size(0);
}

void scan(duckdb_function_info info, duckdb_data_chunk output) {
    pour(state_of(duckdb_function_get_extra_info(info)), info, output);
}

// ---- lent rows ----

constexpr const char* k_lent_rows = "vexa_lent_rows";

// The lendings in force, by token.
std::mutex g_lent_mutex;
// Weak, so the map does not keep a lending alive; bind_lent() has to lock an entry before using
// it.
std::unordered_map<std::string, std::weak_ptr<LentRows::State>> g_lent;  // guarded

// Uses up the context: it is destroyed once the id is read, so a caller must not touch it
// afterwards.
idx_t connection_id(duckdb_client_context context) {
    const idx_t id = duckdb_client_context_get_connection_id(context);
    duckdb_destroy_client_context(&context);
    return id;
}

using LentHolder = std::shared_ptr<LentRows::State>;

void delete_lent(void* holder) { delete static_cast<LentHolder*>(holder); }

void bind_lent(duckdb_bind_info info) {
    const util::CHandle<duckdb_value, duckdb_destroy_value> parameter(
        duckdb_bind_get_parameter(info, 0));
    const std::string token = detail::take_string(duckdb_get_varchar(parameter.get()));
    std::shared_ptr<LentRows::State> state;
    {
        std::scoped_lock lock(g_lent_mutex);
        if (const auto found = g_lent.find(token); found != g_lent.end()) {
            // Turned into a strong reference while the map is locked; the state then stays alive
            // for the rest of the bind even if the lending ends meanwhile.
            state = found->second.lock();
        }
    }
    duckdb_client_context context = nullptr;
    duckdb_table_function_get_client_context(info, &context);
    if (!state || connection_id(context) != state->connection_id) {
        duckdb_bind_set_error(info, "no rows are lent under this name on this connection");
        return;
    }
    state->add_columns(info);
    // The bind data owns its own share for as long as the statement needs it. If the LentRows goes
    // first, the scan still finds a valid state, sees its null source and reports an error.
    duckdb_bind_set_bind_data(info, new LentHolder(std::move(state)), delete_lent);
}

// DuckDB may pull the rows on every thread: each call takes the next chunk under the lock, and
// the work done on it afterwards (the insert) runs in parallel.
void init_lent(duckdb_init_info info) {
    // hardware_concurrency() may return 0 when the number is unknown; 0 becomes 1, while 8 stays
    // 8.
    duckdb_init_set_max_threads(info, std::max(1u, std::thread::hardware_concurrency()));
}

void scan_lent(duckdb_function_info info, duckdb_data_chunk output) {
    pour(**static_cast<LentHolder*>(duckdb_function_get_bind_data(info)), info, output);
}

// Registers vexa_lent_rows on the connection's database unless it is there already (DuckDB then
// refuses the second one; either way the database has the function).
void register_lent_rows(Connection& connection) {
    const util::CHandle<duckdb_table_function, duckdb_destroy_table_function> function(
        duckdb_create_table_function());
    duckdb_table_function_set_name(function.get(), k_lent_rows);
    const util::CHandle<duckdb_logical_type, duckdb_destroy_logical_type> text(
        duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR));
    // The single VARCHAR parameter is the token, which bind_lent() reads as parameter 0.
    duckdb_table_function_add_parameter(function.get(), text.get());
    duckdb_table_function_set_bind(function.get(), bind_lent);
    duckdb_table_function_set_init(function.get(), init_lent);
    duckdb_table_function_set_function(function.get(), scan_lent);
    (void)duckdb_register_table_function(connection.handle(), function.get());
}

// Joins four random numbers of eight hex digits each into 32 characters. Padding keeps the length
// fixed (42 gives "0000002a"), and the ninth byte of the buffer is for the terminating NUL. Hex
// digits need no quoting in the SQL literal built from the token.
std::string random_token() {
    std::random_device device;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
        token += part;
    }
    return token;
}

}  // namespace

TableFunction::TableFunction(Connection& connection, std::string_view name,
                             std::vector<std::string> names, std::vector<LogicalType> types,
                             ChunkSource& source) {
    check_columns(names, types);
    const std::string function_name = detail::c_text(name, "table function name");
    state_ = std::make_shared<State>(std::move(names), std::move(types), source);

    // The catalogue takes its own copy of the function (and of the holder's ownership).
    const util::CHandle<duckdb_table_function, duckdb_destroy_table_function> function(
        duckdb_create_table_function());
    duckdb_table_function_set_name(function.get(), function_name.c_str());
    // The holder is a second share in the state, next to state_, and is freed through
    // delete_holder.
    duckdb_table_function_set_extra_info(function.get(), new Holder(state_), delete_holder);
    duckdb_table_function_set_bind(function.get(), bind);
    duckdb_table_function_set_init(function.get(), init);
    duckdb_table_function_set_function(function.get(), scan);
    // A throw here skips the destructor, so withdraw() is not called; unwinding releases state_
    // and the function handle instead.
    if (duckdb_register_table_function(connection.handle(), function.get()) == DuckDBError) {
        throw Error("DuckDB refused the table function " + function_name);
    }
}

// The function stays in the catalogue with its state; a statement that reads it from now on gets
// the error from pour().
TableFunction::~TableFunction() { state_->withdraw(); }

std::exception_ptr TableFunction::failure() const { return state_->failed(); }

LentRows::LentRows(Connection& connection, std::vector<std::string> names,
                   std::vector<LogicalType> types, ChunkSource& source) {
    check_columns(names, types);
    register_lent_rows(connection);
    duckdb_client_context context = nullptr;
    duckdb_connection_get_client_context(connection.handle(), &context);
    state_ =
        std::make_shared<State>(std::move(names), std::move(types), source, connection_id(context));
    token_ = random_token();
    {
        // Published last, when the state is complete, because another thread may look into the map
        // as soon as the lock is free.
        std::scoped_lock lock(g_lent_mutex);
        g_lent[token_] = state_;
    }
    call_ = std::string(k_lent_rows) + "('" + token_ + "')";
}

// The token goes first so that no new statement can bind to the lending; withdrawing the source
// then stops the statements that are already bound. The other way round, a statement could still
// bind to rows that are already gone.
LentRows::~LentRows() {
    {
        std::scoped_lock lock(g_lent_mutex);
        g_lent.erase(token_);
    }
    state_->withdraw();
}

std::exception_ptr LentRows::failure() const { return state_->failed(); }

}  // namespace vexa::duck

#include "duck/table_function.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "duck/connection.hpp"
#include "duck/detail.hpp"
#include "duck/error.hpp"
#include "util/c_handle.hpp"

namespace vexa::duck {

struct TableFunction::State {
    State(std::vector<std::string> column_names, std::vector<LogicalType> column_types,
          ChunkSource& rows)
        : names(std::move(column_names)), types(std::move(column_types)), source(&rows) {}

    const std::vector<std::string> names;
    const std::vector<LogicalType> types;

    std::mutex mutex;
    ChunkSource* source;         // guarded by mutex; null once the TableFunction is gone
    std::exception_ptr failure;  // guarded by mutex
};

namespace {

using State = TableFunction::State;

// DuckDB's catalogue entry keeps the state alive through this holder until it drops the function.
using Holder = std::shared_ptr<State>;

void delete_holder(void* holder) { delete static_cast<Holder*>(holder); }

State& state_of(void* extra_info) { return **static_cast<Holder*>(extra_info); }

void bind(duckdb_bind_info info) {
    const State& state = state_of(duckdb_bind_get_extra_info(info));
    for (std::size_t i = 0; i < state.types.size(); ++i) {
        duckdb_bind_add_result_column(info, state.names[i].c_str(), state.types[i].handle());
    }
}

// Nothing to set up: the source carries its own position.
void init(duckdb_init_info) {}

// The chunk DuckDB lends for one call, never destroyed by us.
class LentChunk {
  public:
    explicit LentChunk(duckdb_data_chunk handle) : chunk_(handle) {}
    ~LentChunk() { chunk_.release(); }
    LentChunk(const LentChunk&) = delete;
    LentChunk& operator=(const LentChunk&) = delete;
    DataChunk& get() { return chunk_; }

  private:
    DataChunk chunk_;
};

void scan(duckdb_function_info info, duckdb_data_chunk output) {
    State& state = state_of(duckdb_function_get_extra_info(info));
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
        state.failure = std::current_exception();
        duckdb_function_set_error(info, error.what());
    } catch (...) {
        state.failure = std::current_exception();
        duckdb_function_set_error(info, "the rows of a table function failed");
    }
    chunk.get().set_size(0);
}

}  // namespace

TableFunction::TableFunction(Connection& connection, std::string_view name,
                             std::vector<std::string> names, std::vector<LogicalType> types,
                             ChunkSource& source) {
    if (names.size() != types.size()) {
        throw std::invalid_argument("a table function needs one name per column type");
    }
    const std::string function_name = detail::c_text(name, "table function name");
    for (const std::string& column : names) detail::c_text(column, "column name");
    state_ = std::make_shared<State>(std::move(names), std::move(types), source);

    // The catalogue takes its own copy of the function (and of the holder's ownership).
    const util::CHandle<duckdb_table_function, duckdb_destroy_table_function> function(
        duckdb_create_table_function());
    duckdb_table_function_set_name(function.get(), function_name.c_str());
    duckdb_table_function_set_extra_info(function.get(), new Holder(state_), delete_holder);
    duckdb_table_function_set_bind(function.get(), bind);
    duckdb_table_function_set_init(function.get(), init);
    duckdb_table_function_set_function(function.get(), scan);
    if (duckdb_register_table_function(connection.handle(), function.get()) == DuckDBError) {
        throw Error("DuckDB refused the table function " + function_name);
    }
}

TableFunction::~TableFunction() {
    std::scoped_lock lock(state_->mutex);
    state_->source = nullptr;
}

std::exception_ptr TableFunction::failure() const {
    std::scoped_lock lock(state_->mutex);
    return state_->failure;
}

}  // namespace vexa::duck

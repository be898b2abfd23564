#pragma once
// A table function whose rows come from our own code (RAII over duckdb_table_function): SQL on
// the connection reads `name()` like a table, and DuckDB pulls the rows chunk by chunk from a
// ChunkSource while the statement runs, so a result can flow into COPY ... TO without being
// loaded into a table first.
//
// Threads: DuckDB calls the source from its own threads, but never from two at once (the scan
// runs on one thread at a time). The source is borrowed: it must outlive every statement that
// reads the function; once the TableFunction is gone, reading the function fails with an error
// instead of touching the source.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "duck/data_chunk.hpp"
#include "duck/logical_type.hpp"

namespace vexa::duck {

class Connection;

//! Hands out the rows of a table function.
class ChunkSource {
  public:
    virtual ~ChunkSource() = default;
    //! Fills `chunk` (its columns have the function's types; it holds no rows) with the next
    //! rows and sets its size; a chunk left empty ends the scan. May throw: the statement then
    //! fails, and TableFunction::failure() holds what was thrown.
    virtual void fill(DataChunk& chunk) = 0;
};

class TableFunction {
  public:
    //! Registers `name` on `connection`: a function without parameters whose result has the
    //! columns `names` of `types` (one name per type) and whose rows come from `source`.
    //! Throws Error when DuckDB refuses (a function of that name exists already).
    TableFunction(Connection& connection, std::string_view name, std::vector<std::string> names,
                  std::vector<LogicalType> types, ChunkSource& source);
    ~TableFunction();
    TableFunction(const TableFunction&) = delete;
    TableFunction& operator=(const TableFunction&) = delete;

    //! What the source threw while a statement read the function, or null; DuckDB's own error
    //! carries only its text, so a caller rethrows this one to keep the original error.
    std::exception_ptr failure() const;

    struct State;

  private:
    std::shared_ptr<State> state_;  // shared with DuckDB's catalogue entry
};

}  // namespace vexa::duck

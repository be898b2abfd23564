#pragma once
// Table functions whose rows come from our own code: SQL reads them like a table, and DuckDB
// pulls the rows chunk by chunk from a ChunkSource while the statement runs, so a result can
// flow into COPY ... TO or INSERT ... SELECT without being loaded into a table first.
//   TableFunction  a function of its own name on a private database (RAII over
//                  duckdb_table_function), read on one thread;
//   LentRows       rows that one connection lends to its own statements through the one
//                  function vexa_lent_rows of its database, read on as many of DuckDB's threads
//                  as it likes, so that DuckDB inserts them in parallel. A lending is named by a
//                  random token and refused on any other connection and once it is over: other
//                  users of a shared database can neither read the rows nor disturb them.
//
// Threads: DuckDB calls a source from its own threads, never from two at once. The source is
// borrowed: it must outlive every statement that reads it; once the TableFunction or LentRows
// is gone, reading fails with an error instead of touching the source.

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

class LentRows {
  public:
    //! Lends the rows of `source`, whose chunks have the columns `names` of `types` (one name per
    //! type), to statements on `connection`, registering vexa_lent_rows on its database when it
    //! is not there yet. Throws Error when DuckDB refuses.
    LentRows(Connection& connection, std::vector<std::string> names, std::vector<LogicalType> types,
             ChunkSource& source);
    ~LentRows();
    LentRows(const LentRows&) = delete;
    LentRows& operator=(const LentRows&) = delete;

    //! The SQL that reads the rows like a table: vexa_lent_rows('<token>').
    [[nodiscard]] const std::string& call() const { return call_; }
    //! What the source threw while a statement read the rows, or null.
    [[nodiscard]] std::exception_ptr failure() const;

    struct State;

  private:
    std::shared_ptr<State> state_;  // shared with the statements reading it
    std::string token_;
    std::string call_;
};

}  // namespace vexa::duck

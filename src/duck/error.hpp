#pragma once
// The one exception type of the DuckDB wrapper. Its message is DuckDB's own text, unchanged
// ("Parser Error: syntax error at or near ...", "Catalog Error: Table with name x does not
// exist!"), so callers can hand it on to users; only where DuckDB reports a failure without any
// text does the wrapper write the message itself.

#include <duckdb.h>

#include <stdexcept>
#include <string>

namespace vexa::duck {

//! A failure reported by DuckDB (or a misuse the wrapper refuses before DuckDB sees it).
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message, duckdb_error_type type = DUCKDB_ERROR_INVALID)
        : std::runtime_error(message), type_(type) {}

    //! DuckDB's classification of the failure; DUCKDB_ERROR_INVALID when it gave none.
    duckdb_error_type type() const noexcept { return type_; }

  private:
    duckdb_error_type type_;
};

}  // namespace vexa::duck

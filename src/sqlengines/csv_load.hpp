#pragma once
// Loading a whole CSV file into a DuckDB table with the reading rules of csv_reader.hpp. The
// columns and their types come from our own scan of the header and the first rows; DuckDB's
// read_csv then tokenizes and converts the file with those columns given (no detection of its
// own), in one prepared statement. A file DuckDB cannot read in place (an encoding it does not
// decode, comment lines to drop) is first written decoded to a temporary UTF-8 file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "duck/connection.hpp"
#include "sqlengines/csv_reader.hpp"

namespace vexa::sqlengines {

//! Rows the type inference of a load looks at.
inline constexpr std::int64_t k_csv_infer_rows = 100;

//! The statement that loads the file at `source` (already UTF-8 or Latin-1 as `latin1` says,
//! without comment lines) into the table `table`: the selected columns of `layout` under their
//! names, converted to their types. With ignore_errors a field that does not read as its
//! column's type becomes null; otherwise it fails the statement. `parallel` false has DuckDB
//! read the file on one thread.
[[nodiscard]] std::string csv_load_statement(std::string_view table, const std::string& source,
                                             bool latin1, bool parallel,
                                             const CsvReadOptions& options,
                                             const CsvLayout& layout);

//! Creates or replaces the table `table` on `connection` from the file at `path`. Throws
//! ComputeError for content the reader refuses (malformed records, values that do not read
//! without ignore_errors, an empty file), LookupError, util::UnicodeDecodeError, util::OSError
//! kinds, and duck::Error for failures of the database itself.
void load_csv_table(duck::Connection& connection, std::string_view table,
                    const std::filesystem::path& path, const CsvReadOptions& options);

}  // namespace vexa::sqlengines

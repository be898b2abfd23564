#pragma once
// The comparison of two data sets (core.compare): each source a table of a stored connection
// (DataLink) or a local file (FileLink); compared by their columns and data types, by their
// rows over the columns both have alike (each row hashed, the two hash sequences matched by
// core/compare_matcher.hpp, the cells of paired rows compared within a budget of differences),
// and, for two xlsx/xlsm workbooks, by their cell formulas. Nothing is written to the state
// database.
//
// Loads: the file connection of a FileLink is made under a connection key of its own for one
// comparison and one side ("compare-load-N", lent from a pool and given back once the load is
// dropped), so two sheets of one workbook, a stored connection of the same file and another
// comparison running on the file each keep their own load; those loads are released when the
// comparison ends, whatever the outcome. A DataLink's stored connection
// drops its cached load when the comparison has succeeded, as a refresh of it would.
//
// Threads: a comparison runs on its caller's thread and holds its connection objects alone;
// it shares nothing but the file engines' caches, by key. Any number may run at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"
#include "models/compare.hpp"
#include "util/known_error.hpp"
#include "util/record.hpp"

namespace vexa::catalogue::compare {

//! Fixes the row limit of the metadata runs from the current settings (meta_query_size); a
//! later edit of the settings takes effect at the next start. Start-up calls it when the tools
//! router loads; until then the limit follows the current settings.
void init_defaults();

//! The parameters of the stored custom setting `setting_key` as an option map; none for an
//! absent or empty key, a key no setting has, or a setting without parameters. Throws
//! nlohmann::json::parse_error for parameters that are no JSON, util::ValueError for JSON
//! that is no object.
[[nodiscard]] std::optional<util::JsonObject> get_settings(
    const std::optional<std::string>& setting_key);

//! The connection object of a source: a DataLink's stored connection (the table plays no part
//! here); for a FileLink a file connection made for its path with the setting's options, its
//! sheet_name (when given, also empty) replacing the setting's, under `load_key` when given
//! (else the key the engine computes). Throws util::KnownError 404 "Connection not found"
//! for a key no connection has, 404 "File not found" for a path that is no file, 400
//! "Unknown extension: <ext>" for a file no engine reads, and what get_settings throws.
[[nodiscard]] std::shared_ptr<core::Connection> load_source(
    const models::CompareSource& source, const std::optional<std::string>& load_key = {});

//! The column differences of the full-table queries: col_delete and type_changed in source
//! 1's column order, then col_insert in source 2's; `common` gets the columns both have with
//! the same data type, in source 1's order. Each query runs with the meta_query_size limit.
//! Throws util::HttpError 404 "Error loading source N metadata: <error>" for a failed run.
[[nodiscard]] std::vector<models::CompareResultItem> compare_columns(
    core::Connection& connection1, core::Connection& connection2, std::string_view query1,
    std::string_view query2, std::vector<std::string>& common);

//! The row differences of the two row queries (the common columns only), at most
//! `options.rows_limit` rows per side, spending one unit of `result_left` per item and ending
//! as soon as it is zero or less. Throws util::HttpError 404 "Error loading source N data:
//! <error>" for a failed run.
[[nodiscard]] std::vector<models::CompareResultItem> compare_rows(
    core::Connection& connection1, core::Connection& connection2, std::string_view query1,
    std::string_view query2, std::int64_t result_left, const models::CompareOptions& options);

//! The formula differences of two workbook tables: formula_changed and formula_removed in
//! workbook 1's order, then formula_added (its formula in value1) in workbook 2's. Never cut.
[[nodiscard]] std::vector<models::CompareResultItem> compare_xls(
    core::Connection& conn1, core::Connection& conn2, std::string_view table1,
    std::string_view table2, const models::CompareOptions& options);

//! Compares `id1` with `id2` into `res` (made empty by the caller) and answers it: the column,
//! then row, then formula differences, and the previews when asked for. Throws
//! util::HttpError 404 "No data found in <source text>" for a source that lists no table, the
//! errors of load_source and of the comparisons, and what the engines throw.
models::CompareResult& compare_data(const models::CompareSource& id1,
                                    const models::CompareSource& id2,
                                    const models::CompareOptions& options,
                                    models::CompareResult& res);

}  // namespace vexa::catalogue::compare

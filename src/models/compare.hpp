#pragma once
// The records of one comparison of two data sets (models.compare): how each source is named (a
// table of a stored connection, DataLink, or a local file, FileLink), the limits and switches
// (CompareOptions), and the answer (CompareResult: the differences, each a CompareResultItem of
// one CompareResultType, and an optional preview of both sources). The comparison itself is in
// core/compare.hpp, its route in api/tools.hpp.
//
// Plain records; every JSON form writes all fields, nulls included, in the order declared here.

#include <boost/describe.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/report.hpp"
#include "util/record.hpp"

namespace vexa::models {

//! A table of a stored connection, compared by the name given, listed or not.
struct DataLink {
    std::string connection_key;
    std::string table_name;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "connection_key", .required = true},
        {.member = "table_name", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(DataLink, (), (connection_key, table_name))

//! One local file, loaded by the file engine of its extension.
struct FileLink {
    std::string path;
    //! The stored custom setting whose parameters say how to load the file.
    std::optional<std::string> setting_key = std::nullopt;
    //! The sheet of a workbook; it overrides a sheet the stored setting names.
    std::optional<std::string> sheet_name = std::nullopt;
    static constexpr util::FieldInfo field_info[] = {{.member = "path", .required = true}};
};
BOOST_DESCRIBE_STRUCT(FileLink, (), (path, setting_key, sheet_name))

//! A source: a JSON object with connection_key and table_name is a DataLink, else one with
//! path a FileLink (the alternatives are tried in this order).
using CompareSource = std::variant<DataLink, FileLink>;

//! The text form of a source, its fields as name=value separated by blanks, texts as Python's
//! repr writes them, an absent one None: connection_key='k1' table_name='sales'.
[[nodiscard]] std::string source_text(const CompareSource& source);

//! The kind of one difference; JSON carries the member's name.
enum class CompareResultType {
    row_insert,
    row_delete,
    col_insert,
    col_delete,
    value_changed,
    type_changed,
    formula_changed,
    formula_added,
    formula_removed,
};
BOOST_DESCRIBE_ENUM(CompareResultType, row_insert, row_delete, col_insert, col_delete,
                    value_changed, type_changed, formula_changed, formula_added, formula_removed)

//! One difference; a kind fills only some fields (the others stay null).
struct CompareResultItem {
    //! The column name; for the formula kinds the cell reference.
    std::optional<std::string> column = std::nullopt;
    //! Row positions from 0 within the rows each source returned for the row comparison.
    std::optional<std::int64_t> row1 = std::nullopt;
    std::optional<std::int64_t> row2 = std::nullopt;
    std::optional<std::string> value1 = std::nullopt;
    std::optional<std::string> value2 = std::nullopt;
    CompareResultType type = CompareResultType::value_changed;
    friend bool operator==(const CompareResultItem&, const CompareResultItem&) = default;
};
BOOST_DESCRIBE_STRUCT(CompareResultItem, (), (column, row1, row2, value1, value2, type))

//! The answer of one comparison: the differences in order (columns, rows, formulas) and, when
//! asked for, each source's preview (its columns and rows of values in column order).
struct CompareResult {
    std::vector<CompareResultItem> items;
    std::vector<QueryField> meta1;
    std::vector<nlohmann::ordered_json> data1;
    std::vector<QueryField> meta2;
    std::vector<nlohmann::ordered_json> data2;
};
BOOST_DESCRIBE_STRUCT(CompareResult, (), (items, meta1, data1, meta2, data2))

//! The limits and switches of one comparison.
struct CompareOptions {
    //! The most rows read from each source for the row comparison.
    std::int64_t rows_limit = 10000;
    //! The budget of differences of the column and row comparisons together (formulas are not
    //! counted): the column differences are all listed, the rows get what they leave.
    std::int64_t result_limit = 1000;
    bool include_preview = false;
    std::int64_t preview_size = 100;
};
BOOST_DESCRIBE_STRUCT(CompareOptions, (), (rows_limit, result_limit, include_preview, preview_size))

}  // namespace vexa::models

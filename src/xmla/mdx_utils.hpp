#pragma once
// The three vocabularies of a cube's names, tied together: MDX unique names as the OLAP client
// sends and receives them ("[table].[column].&[key]"), the member and measure items a backend
// reports (xmla/pivot_item.hpp), and the SQL names under which the local backend reads the same
// tables and columns in the local analytic context (DuckDB's dialect).
//
// Stateless; every function may run on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "mdxparse/records.hpp"
#include "xmla/pivot_item.hpp"

namespace vexa::xmla {

//! The parts of one MDX unique name.
struct UniqueName {
    std::string table;                 //!< the first bracketed part
    std::string column;                //!< the second
    std::optional<std::string> level;  //!< the third, when there is one
};

//! The leftmost unique name in `text`: "[" A "]" "." "[" B "]", then optionally "." and an
//! optional "&" and an optional "[" C "]". Each part is one or more characters other than "["
//! and the line feed; a "]" may stand inside a part (greedy: a part ends at the last "]" that
//! lets the name go on). Text around the name and further names are not read. Linear in the
//! length of the text. None when the text holds no such name.
[[nodiscard]] std::optional<UniqueName> find_unique_name(std::string_view text);

//! The table as a name of the local context: bare when it is a plain identifier and no
//! reserved word, else in double quotes with inner quotes doubled (sql::duckdb_identifier).
[[nodiscard]] std::string get_table_sql_name(std::string_view table_name);
//! The column qualified by its table: table identifier "." column identifier.
[[nodiscard]] std::string get_sql_name(std::string_view table_name, std::string_view column_name);
//! table_name "." column_name: as it stands when `naked` (the label of the column in the result
//! of an aggregate query), else as a string literal to stand after AS.
[[nodiscard]] std::string get_alias_name(std::string_view table_name, std::string_view column_name,
                                         bool naked = false);

//! The same names of a parsed item (table, column) and of a backend's item (table_name, name).
[[nodiscard]] std::string to_sql_name(const mdxparse::Item& item);
[[nodiscard]] std::string to_sql_name(const PivotItem& item);
[[nodiscard]] std::string to_alias_name(const mdxparse::Item& item, bool naked = false);
[[nodiscard]] std::string to_alias_name(const PivotItem& item, bool naked = false);

//! The MDX names an answer writes for a parsed item and, optionally, one member value (given in
//! its text form). Without a value the item's own `level` stands for it.
struct MdxNames {
    std::string dimension;  //!< "[t]"
    std::string hierarchy;  //!< "[t].[c]" ("[t]" for a table without a column, and "[Measures]")
    std::string level;      //!< "[t].[c].[c]", "[t].[c].[(All)]", "[Measures].[MeasuresLevel]"
    std::string unique;     //!< "[t].[c].&[v]", "[t].[c].[All]", "[Measures].[m]"
    std::string parent;     //!< "[t].[c].[All]" for a regular member; empty for the All member

    MdxNames(const mdxparse::Item& item, std::optional<std::string_view> value = std::nullopt);
};

//! "[" table "].[" column "]": the hierarchy unique name of a table's column.
[[nodiscard]] std::string hierarchy_name(std::string_view table, std::string_view column);

}  // namespace vexa::xmla

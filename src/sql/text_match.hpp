#pragma once
// The text comparisons of the OLAP filters in each dialect: "contains, ignoring case" and
// "begins or ends with". Dialects differ here (ILIKE and LEFT/RIGHT are not everywhere), so
// each form is chosen per dialect; the operands come in already written as a name and a
// literal of that dialect. Constant logic: safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "sql/dialect.hpp"

namespace vexa::sql {

//! `name` matches the pattern `literal` ignoring letter case: name ILIKE literal where the
//! dialect has ILIKE (duckdb, postgres), else LOWER(name) LIKE LOWER(literal).
[[nodiscard]] std::string like_ignoring_case(Dialect dialect, std::string_view name,
                                             std::string_view literal);

//! The first (`function` "left") or last ("right") `count` characters of `name`; `function` in
//! any letter case, anything else is std::invalid_argument. Where the dialect has LEFT and
//! RIGHT (generic, duckdb, postgres, mysql, tsql and unknown), `function` as written, "(",
//! name, ",", count, ")"; else its substring form (SUBSTR(name, 1, n), SUBSTR(name, -n); in
//! ClickHouse the UTF-8 substring).
[[nodiscard]] std::string text_end(Dialect dialect, std::string_view function,
                                   std::string_view name, std::size_t count);

}  // namespace vexa::sql

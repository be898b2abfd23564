#pragma once
// The columns a query sorts by, read from its tokens: enough to keep a sort's columns when a
// query's output is narrowed to the columns someone needs, without parsing the dialect.
// Stateless and thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "sql/dialect.hpp"

namespace vexa::sql {

//! The names of the columns that the ORDER BY clause at the shallowest bracket depth of `sql`
//! refers to (the first such clause in text order; one inside a subquery or a window counts
//! when none stands higher): each column reference once, in text order, a qualified name by its
//! last part, a quoted name as the name it stands for. Words of the clause's own grammar (ASC,
//! DESC, NULLS FIRST, CASE ... END, ...), function names, literals and ordinals are no
//! columns. The clause ends at a bracket closing its depth, a semicolon, or LIMIT, OFFSET,
//! FETCH, a set operator and the other clauses that may follow a sort. Empty when there is no
//! ORDER BY or the text does not tokenize.
[[nodiscard]] std::vector<std::string> order_by_columns(Dialect dialect, std::string_view sql);

}  // namespace vexa::sql

#pragma once
// A statement narrowed from outside: its rows as the derived table `sub`, kept where a condition
// holds. The statement's own text is not looked into, so it may be of any dialect that reads a
// derived table this way. Stateless; any thread.

#include <string>
#include <string_view>

namespace vexa::sql {

//! The letters of the keywords written around the statement: the runs of saved queries have
//! always written them in capitals, the statements of the local data models in small letters.
enum class KeywordCase { upper, lower };

//! "SELECT * FROM (" `query` ") as sub WHERE " `condition` (the keywords in `letters`).
[[nodiscard]] std::string where_on_subquery(std::string_view query, std::string_view condition,
                                            KeywordCase letters = KeywordCase::upper);

}  // namespace vexa::sql

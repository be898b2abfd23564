#pragma once
// What kind of statement a text holds, judged by its keywords: the check that lets only reads
// through the database reader. A statement is known by its first keyword, after comments and
// opening brackets; for a statement that opens with a WITH list, by the keyword of the
// statement after the list, and each common table expression's query counts as a statement of
// its own (PostgreSQL runs a DELETE inside a WITH). Every statement of the text is judged, not
// only the first, and a text that does not tokenize cleanly is split at every semicolon, so
// that nothing is hidden behind a bracket.
//
// Stateless and thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "sql/dialect.hpp"

namespace vexa::sql {

//! The keyword that tells the kind of the first statement of `sql`, upper case ("SELECT",
//! "DELETE", ...); none when the text holds no word in that place.
[[nodiscard]] std::optional<std::string> first_keyword(Dialect dialect, std::string_view sql);

//! True for the upper-case keywords that open a statement which changes data, schema, rights,
//! files, loaded code or the session's database: INSERT, UPDATE, DELETE, MERGE, UPSERT, REPLACE,
//! TRUNCATE, CREATE, ALTER, DROP, RENAME, GRANT, REVOKE, DENY, COPY, ATTACH, DETACH, IMPORT,
//! EXPORT, LOAD, INSTALL, VACUUM, ANALYZE, REINDEX, OPTIMIZE, USE. Statements that only run
//! other code (CALL, EXEC) are left to the database's own rights.
[[nodiscard]] bool is_write_keyword(std::string_view upper);

//! The refusal of a text that is not a read: "<KW> statements are not valid 'read' queries",
//! KW being the upper-case keyword of the first statement (in text order) that is a write;
//! none when every statement is a read.
[[nodiscard]] std::optional<std::string> read_refusal(Dialect dialect, std::string_view sql);

}  // namespace vexa::sql

#pragma once
// Names and texts written into SQL for a dialect: the one place that knows how each dialect
// quotes them, so that a value always stays one literal and a name one identifier.
// Stateless and thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "sql/dialect.hpp"

namespace vexa::sql {

//! `name` as a quoted identifier of `dialect`, always quoted: "name" with '"' doubled (generic,
//! duckdb, postgres, sqlite, trino, oracle and unknown dialects), `name` with '`' doubled
//! (mysql, hive; clickhouse also doubles '\'), [name] with ']' doubled (tsql).
[[nodiscard]] std::string quote_identifier(Dialect dialect, std::string_view name);

//! The name that a quoted-name token of `dialect` (sql/tokenizer.hpp) stands for: the text
//! between its quotes ("...", `...` or [...]) with each doubled closing quote read as one and,
//! where the dialect escapes names with a backslash (clickhouse), each backslash pair read as the
//! character after the backslash. Any other text comes back as it is.
[[nodiscard]] std::string unquote_identifier(Dialect dialect, std::string_view token);

//! `text` as a string literal of `dialect`: enclosed in apostrophes, each apostrophe doubled;
//! mysql and clickhouse also double each backslash, hive escapes both with a backslash (it
//! reads '' as two literals). A tsql text with characters outside ASCII gets the N prefix, so
//! that the server does not narrow it to a code page.
[[nodiscard]] std::string string_literal(Dialect dialect, std::string_view text);

//! The dialect-free literal for callers that name no dialect: none gives the text null,
//! a text gives it enclosed in apostrophes with each apostrophe doubled.
[[nodiscard]] std::string sql_escape(std::optional<std::string_view> text);

//! `name` as DuckDB writes a name by itself: bare when it is a plain identifier (an ASCII
//! letter or '_', then letters of any script, digits or '_') and neither a word that DuckDB
//! reserves nor "user" (any letter case), otherwise quoted as quote_identifier(Dialect::duckdb,
//! name) does.
[[nodiscard]] std::string duckdb_identifier(std::string_view name);

//! True when DuckDB does not take `word` (any letter case) as a bare name: its reserved words
//! and the words it keeps for types and functions (such as LEFT or JOIN).
[[nodiscard]] bool is_duckdb_reserved(std::string_view word);

}  // namespace vexa::sql

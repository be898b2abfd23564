#pragma once
// User variables (models.user_var): named values kept in the state table `user_var`
// (models/user_var_store.hpp), written into query texts wherever "@" is directly followed by a
// variable's name. A variable holds a fixed value or takes the first cell of a saved query's
// result; a string variable's value goes in as an SQL string literal.
//
// Literals are written for the dialect of the connection the text will run on (sql/quoting), so
// a value can never leave its literal, also on dialects that read backslash escapes. Callers
// without an SQL target (showing a text, MDX statements) pass no dialect and get the plain
// apostrophe-doubling form.
//
// Nothing is cached: every call reads the table afresh. Evaluation runs on the calling thread;
// a variable whose query leads back to a variable being evaluated on that thread fails instead
// of recursing. Thread-safe otherwise (one state-database connection per call).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/value.hpp"
#include "models/interchange.hpp"
#include "sql/dialect.hpp"
#include "util/known_error.hpp"

namespace vexa::catalogue::user_var {

//! The value of the variable `name` (without the "@"), as substitution writes it: none when
//! there is no such variable (logged at info level "No variable with name <name>") or its query
//! gave no row or a row without cells; otherwise the fixed value or the query's first cell,
//! which a string variable turns into a literal (a text quoted for `dialect`, none for the
//! plain form; a null as the text null; other values unchanged). Throws util::KnownError
//! when the variable's query cannot run or fails, or when its evaluation leads back to itself,
//! and the state database's errors.
[[nodiscard]] std::optional<data::Value> get_value(
    std::string_view name, std::optional<sql::Dialect> dialect = std::nullopt);

//! The names referred to in `src`: each "@" directly followed by one or more word characters
//! (letters and digits of any script, "_"), the longest such run, in order, repeats kept.
[[nodiscard]] std::vector<std::string> get_names(std::string_view src);

//! `src` with every reference replaced: every occurrence is evaluated first (a repeated name
//! again each time, its latest value winning); then, in order of first appearance, each "@name"
//! is replaced everywhere in the current text by its value's text (none as the empty text), as
//! plain text, so a shorter name that comes first also rewrites a longer one it prefixes.
//! Throws what get_value throws; nothing is returned then.
[[nodiscard]] std::string calculate(std::string_view src,
                                    std::optional<sql::Dialect> dialect = std::nullopt);

//! The text substitution writes for a value: a text as it is, numbers in decimal, booleans
//! True/False, dates and times in ISO form, anything else as the data answers write it.
[[nodiscard]] std::string value_text(const data::Value& value);

//! Imports one variable by its name (models/interchange.hpp tells the protocol): a new one is
//! stored with its query_key turned into the id of the saved query of that key (none for an
//! empty key or one no query has); a stored one is compared by value and query key (names are
//! equal by the lookup), and replace or merge write the value and the query (a key that names
//! no query keeps the stored one); is_string stays as stored. Answers the conflict (location
//! variable, key the name) or none. Throws the state database's errors.
[[nodiscard]] std::optional<models::ImportConflict> import_item(
    const models::UserVarExport& new_item, std::optional<models::ConflictDecision> decision);

}  // namespace vexa::catalogue::user_var

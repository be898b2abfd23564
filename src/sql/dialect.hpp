#pragma once
// The SQL dialects the service writes and reads, and what each one means for the rest of the
// sql module: how names and texts are quoted and in which form a row limit is written.
// Engines name their dialect by text ("postgres", "tsql", ...); no name means the generic
// dialect, and a name the module does not know (such as "firebird") gives Dialect::unknown,
// for which texts are lexed by the standard rules and never rewritten.
// Everything here is constant data: safe from any thread.

#include <optional>
#include <string_view>

namespace vexa::sql {

enum class Dialect {
    generic,
    clickhouse,
    duckdb,
    hive,
    mysql,
    oracle,
    postgres,
    sqlite,
    trino,
    tsql,
    unknown,
};

//! How a dialect writes the row limit of a query.
enum class LimitForm {
    none,         //!< unknown dialect: no limit is written
    limit,        //!< LIMIT n at the end of the statement
    top,          //!< SELECT TOP n (OFFSET ... FETCH NEXT n ROWS ONLY after an ORDER BY)
    fetch_first,  //!< FETCH FIRST n ROWS ONLY at the end of the statement
};

//! How a dialect escapes characters inside a quoted text or name.
enum class QuoteEscape {
    doubling,            //!< the closing quote character is doubled
    doubling_backslash,  //!< the quote character is doubled, a backslash is doubled too
    backslash,           //!< the quote character and a backslash are escaped by a backslash
};

struct DialectTraits {
    //! The dialect's name as engines give it ("unknown" for Dialect::unknown).
    std::string_view name;
    LimitForm limit_form;
    //! The characters that open and close a quoted identifier.
    char identifier_open;
    char identifier_close;
    //! Escaping inside a quoted identifier and inside a string literal ('...').
    QuoteEscape identifier_escape;
    QuoteEscape string_escape;
};

//! The dialect named `name`; none and the empty text give Dialect::generic, a name that is not
//! one of the known dialects gives Dialect::unknown. Names are compared exactly (lower case).
[[nodiscard]] Dialect dialect_from_name(std::optional<std::string_view> name);

//! The constant description of `dialect`.
[[nodiscard]] const DialectTraits& traits(Dialect dialect);

//! traits(dialect).name.
[[nodiscard]] std::string_view dialect_name(Dialect dialect);

}  // namespace vexa::sql

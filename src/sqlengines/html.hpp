#pragma once
// The HTML engine ("html"): every HTML table of a page (.html or .htm) whose text matches the
// connection's `match` pattern becomes one table, named after the page's table name with "_"
// and its number among the matched tables of that page (1, 2...), always suffixed. The tables
// are read by html_reader.hpp; a table that DuckDB cannot take is left out (logged) and its
// number is not reused. Everything else is the file engine base's.

#include <string>
#include <string_view>

#include "core/engine_registry.hpp"
#include "sqlengines/file_duckdb.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

class EngineConnectionHTML : public EngineConnectionDuckDBFile {
  public:
    using EngineConnectionDuckDBFile::EngineConnectionDuckDBFile;

    //! {"match": the connection's match value} (null when it has none).
    [[nodiscard]] util::JsonObject get_pandas_params() const;
    //! Loads the tables of the page at `pattern` (a path of the file set) as view_name_1,
    //! view_name_2... Throws util::ValueError when no table matches, util::KnownError 400 for
    //! a match pattern that is no text or does not compile, for a search that reaches the match
    //! limit and for a table too large, util::HttpError 400 for a page beyond
    //! k_html_page_limit, and the file's errors (util::OSError kinds).
    void create_single_view(std::string_view view_name, const std::string& pattern) override;
};

//! The option record `match`, made once.
[[nodiscard]] const models::UserOption& match_option();

//! The class: "EngineConnectionHTML", name "html", display "HTML Tables", icon "html.svg",
//! extensions html and htm, the base's option form followed by match_option().
[[nodiscard]] core::EngineClass html_engine_class();

//! Registers the class in the engine registry (start-up).
void register_html();

}  // namespace vexa::sqlengines

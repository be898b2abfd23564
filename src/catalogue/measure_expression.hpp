#pragma once
// The two calculations every write of a measure goes through (models.measure): the expression of
// an easy measure (an aggregate over one column of one source table) and the `sources` of an
// expression (the columns it reads, by table). The records are in models/measure.hpp, the state
// table `measures` belongs to catalogue/measure_store.hpp.
//
// Expressions are SQL of the local analytic context (DuckDB's dialect), over the tables under
// which a model's saved queries are loaded there. Nothing here runs an expression or checks
// that its tables are sources of the model.
//
// Stateless and thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "models/measure.hpp"

namespace vexa::catalogue::measure {

//! The expression of an easy measure: the function's word, "(", the column reference, ")", with
//! no blank: SUM(sales.amount). The reference is the table, ".", the column (the column alone
//! without a table), each name as DuckDB writes it by itself (sql::duckdb_identifier: bare when
//! plain and not reserved, else in double quotes): AVG("Т"."С"), MAX(t."order").
[[nodiscard]] std::string calculate_easy_expression(models::AggregationFunction func,
                                                    std::optional<std::string_view> table,
                                                    std::string_view column);
//! The same for a new easy measure.
[[nodiscard]] std::string calculate_easy_expression(const models::NewMeasureEasy& measure);
//! The same for an easy edit, which must carry `column` and `func` (`table` may be null).
//! Throws util::HttpError 400 "Easy measure needs column and func" when either is null.
[[nodiscard]] std::string calculate_easy_expression(const models::MeasureParamsEasy& measure);

//! The `sources` of an expression: a JSON object (json.dumps form: ", " and ": ", non-ASCII as
//! \u escapes) whose keys are the table parts of its qualified column references, as written
//! without quotes, and whose values list the columns read from each, repeats kept. Keys and
//! columns follow a breadth-first walk of the parse tree (the sources of SUM(a.x) + b.y are
//! {"b": ["y"], "a": ["x"]}); an expression without qualified columns gives {}. Only the first
//! statement of the text counts. Throws util::HttpError 400 with the parser's message (logged at
//! error level) when the text is no expression: "No expression was parsed from '...'" for a
//! blank one.
[[nodiscard]] std::string calculate_sources(std::string_view expression);

}  // namespace vexa::catalogue::measure

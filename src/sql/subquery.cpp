/*
 * Joins query and condition verbatim around fixed keywords, so each must already be complete SQL.
 */
#include "sql/subquery.hpp"

namespace vexa::sql {

std::string where_on_subquery(std::string_view query, std::string_view condition,
                              KeywordCase letters) {
    const bool upper = letters == KeywordCase::upper;
    std::string out = upper ? "SELECT * FROM (" : "select * from (";
    // The 16 covers the 15 characters between query and condition.
    out.reserve(out.size() + query.size() + condition.size() + 16);
    out += query;
    out += upper ? ") as sub WHERE " : ") as sub where ";
    out += condition;
    return out;
}

}  // namespace vexa::sql

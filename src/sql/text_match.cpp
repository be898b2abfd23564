/*
 * Writes a text comparison as SQL by joining strings, with the form chosen from the dialect.
 * Nothing here quotes or checks `name` and `literal`, so both must already be valid SQL of that
 * dialect.
 */
#include "sql/text_match.hpp"

#include <stdexcept>

#include "util/ascii.hpp"

namespace vexa::sql {

std::string like_ignoring_case(Dialect dialect, std::string_view name, std::string_view literal) {
    std::string text;
    if (dialect == Dialect::duckdb || dialect == Dialect::postgres) {
        text.append(name).append(" ILIKE ").append(literal);
    } else {
        text.append("LOWER(").append(name).append(") LIKE LOWER(").append(literal).append(")");
    }
    return text;
}

std::string text_end(Dialect dialect, std::string_view function, std::string_view name,
                     std::size_t count) {
    const std::string lowered = util::ascii_lower(function);
    const bool left = lowered == "left";
    // This check comes before the dialect is looked at, so a wrong function is refused in every
    // dialect alike.
    if (!left && lowered != "right") {
        throw std::invalid_argument("not a text end function: " + std::string(function));
    }
    const std::string n = std::to_string(count);
    std::string text;
    switch (dialect) {
        case Dialect::sqlite:
        case Dialect::oracle:
        case Dialect::hive:
        case Dialect::trino:
            text.append("SUBSTR(").append(name);
            return left ? text.append(", 1, ").append(n).append(")")
                        : text.append(", -").append(n).append(")");
        case Dialect::clickhouse:
            // Bytes would cut a character apart; its substring takes no negative start.
            text.append("substringUTF8(").append(name);
            if (left) return text.append(", 1, ").append(n).append(")");
            // The last characters start at length - count + 1: a text of 10 characters and a count
            // of 3 give 8, so characters 8 to 10 are taken. With 2 characters the sum is 0, which
            // greatest raises to 1, and the whole text comes back.
            return text.append(", greatest(toInt64(lengthUTF8(")
                .append(name)
                .append(")) - ")
                .append(n)
                .append(" + 1, 1), ")
                .append(n)
                .append(")");
        default:
            return text.append(function).append("(").append(name).append(",").append(n).append(")");
    }
}

}  // namespace vexa::sql

#include "sql/dialect.hpp"

#include <array>
#include <cstddef>

namespace vexa::sql {

namespace {

using enum LimitForm;
using enum QuoteEscape;

// Indexed by Dialect. ClickHouse reads backslash escapes inside quoted names as well as inside
// texts; Hive reads '' as two adjacent literals (which it joins), so its quote needs a backslash.
constexpr std::array<DialectTraits, 11> k_traits{{
    {"generic", limit, '"', '"', doubling, doubling},
    {"clickhouse", limit, '`', '`', doubling_backslash, doubling_backslash},
    {"duckdb", limit, '"', '"', doubling, doubling},
    {"hive", limit, '`', '`', doubling, backslash},
    {"mysql", limit, '`', '`', doubling, doubling_backslash},
    {"oracle", fetch_first, '"', '"', doubling, doubling},
    {"postgres", limit, '"', '"', doubling, doubling},
    {"sqlite", limit, '"', '"', doubling, doubling},
    {"trino", limit, '"', '"', doubling, doubling},
    {"tsql", top, '[', ']', doubling, doubling},
    {"unknown", none, '"', '"', doubling, doubling},
}};

static_assert(k_traits.size() == static_cast<std::size_t>(Dialect::unknown) + 1);

}  // namespace

Dialect dialect_from_name(std::optional<std::string_view> name) {
    if (!name || name->empty()) return Dialect::generic;
    for (std::size_t i = 0; i + 1 < k_traits.size(); ++i) {
        if (k_traits[i].name == *name) return static_cast<Dialect>(i);
    }
    return Dialect::unknown;
}

const DialectTraits& traits(Dialect dialect) { return k_traits[static_cast<std::size_t>(dialect)]; }

std::string_view dialect_name(Dialect dialect) { return traits(dialect).name; }

}  // namespace vexa::sql

// The local backend's member values and counts: asked of the field's own source, over the
// table's whole saved query. The saved query stands as a derived table, so its WHERE, JOIN and
// select list count however they are written over lines; the field is the derived table's
// output column of that name.
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/connection.hpp"
#include "logger_conf.hpp"
#include "olap/vaz_backend.hpp"
#include "sql/quoting.hpp"
#include "util/error.hpp"
#include "util/text_forms.hpp"
#include "xmla/err_handling.hpp"

namespace vexa::olap {

using xmla::XMLAError;

namespace {

// A count as a source hands it: an integer of some width, or a whole number in a decimal or
// float where the source counts in those.
std::optional<std::int64_t> whole_number(const data::Value& value) {
    constexpr auto top = static_cast<data::Int128>(std::numeric_limits<std::int64_t>::max());
    if (const auto* v = value.get_if<std::int64_t>()) return *v;
    if (const auto* v = value.get_if<std::uint64_t>()) {
        if (*v <= static_cast<std::uint64_t>(top)) return static_cast<std::int64_t>(*v);
    }
    if (const auto* v = value.get_if<data::Int128>()) {
        if (*v >= 0 && *v <= top) return static_cast<std::int64_t>(*v);
    }
    if (const auto* v = value.get_if<data::Decimal>()) {
        data::Int128 scale = 1;
        for (int i = 0; i < v->scale; ++i) scale *= 10;
        if (v->unscaled % scale == 0 && v->unscaled >= 0 && v->unscaled / scale <= top)
            return static_cast<std::int64_t>(v->unscaled / scale);
    }
    if (const auto* v = value.get_if<double>()) {
        if (*v >= 0 && *v < 9.2e18 && *v == static_cast<double>(static_cast<std::int64_t>(*v)))
            return static_cast<std::int64_t>(*v);
    }
    return std::nullopt;
}

using Rows = std::vector<std::vector<data::Value>>;

// The rows of `remote_query` run on `connection` with the default row limit.
Rows run_on_source(const std::string& table, core::Connection& connection,
                   const std::string& remote_query) {
    debug_log("remote query: " + remote_query);
    models::Reporter report = connection.execute_query(remote_query);
    std::optional<Rows> rows;
    if (report.error.empty()) rows = report.plain_data();
    if (!rows) {
        // A failed statement is no empty member list: the request fails with the source's
        // reason.
        const std::string reason = report.error.empty() ? "no result" : report.error;
        throw XMLAError(
            "The members of the table " + util::py_repr(table) + " could not be read: " + reason,
            "13");
    }
    return std::move(*rows);
}

}  // namespace

namespace {

// A text column's missing value is the member "None", as the axis shows it.
std::string member_of(const std::string& name, sql::Dialect dialect, bool text) {
    if (!text) return name;
    return "COALESCE(" + name + ", " + sql::string_literal(dialect, util::k_py_none) + ")";
}

}  // namespace

std::string VAZBackend::values_sql(const std::string& query, const std::string& column,
                                   const mdxparse::MDFilter& filter, sql::Dialect dialect,
                                   bool text) {
    const std::string name = sql::quote_identifier(dialect, column);
    const std::string distinct =
        "SELECT DISTINCT " + member_of(name, dialect, text) + " AS " + name + from_derived(query);
    // The filter's own table is the one table listed, so the filter always applies; its
    // condition names the one column the distinct statement gives.
    std::set<std::string> text_columns;
    if (text) text_columns.insert(filter.item.table + "." + filter.item.column);
    return add_filter_to_query(distinct, get_filter_sql(std::vector<std::string>{filter.item.table},
                                                        {filter}, false, dialect, text_columns));
}

std::string VAZBackend::count_sql(const std::string& query, const std::string& column,
                                  sql::Dialect dialect, bool text) {
    const std::string name = sql::quote_identifier(dialect, column);
    // COUNT(DISTINCT) leaves the missing value out, which the axis shows as a member.
    const std::string count = text ? "COUNT(DISTINCT " + member_of(name, dialect, true) + ")"
                                   : "COUNT(DISTINCT " + name + ") + COALESCE(MAX(CASE WHEN " +
                                         name + " IS NULL THEN 1 ELSE 0 END), 0)";
    return "SELECT " + count + " AS cnt" + from_derived(query);
}

std::optional<std::vector<data::Value>> VAZBackend::get_values(const mdxparse::Item& item,
                                                               const mdxparse::MDFilter& filter) {
    update_meta();
    const Source source = source_of(item.table);
    const Rows rows =
        run_on_source(item.table, *source.connection,
                      values_sql(source.query, item.column, filter, source.connection->dialect(),
                                 text_columns_.contains(item.table + "." + item.column)));
    std::vector<data::Value> values;
    values.reserve(rows.size());
    for (const std::vector<data::Value>& row : rows)
        values.push_back(row.empty() ? data::Value() : row.front());
    return values;
}

std::optional<std::int64_t> VAZBackend::get_count(const mdxparse::Item& item) {
    update_meta();
    const Source source = source_of(item.table);
    const Rows rows =
        run_on_source(item.table, *source.connection,
                      count_sql(source.query, item.column, source.connection->dialect(),
                                text_columns_.contains(item.table + "." + item.column)));
    if (rows.empty() || rows.front().empty()) return 0;
    const std::optional<std::int64_t> count = whole_number(rows.front().front());
    if (!count) {
        throw XMLAError(
            "The member count of the table " + util::py_repr(item.table) + " is no whole number",
            "13");
    }
    debug_log("count: " + std::to_string(*count));
    return count;
}

}  // namespace vexa::olap

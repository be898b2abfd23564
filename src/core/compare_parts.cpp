// The three comparisons of two sources: columns, rows and workbook formulas.

#include <atomic>
#include <unordered_map>
#include <utility>

#include "core/compare.hpp"
#include "core/compare_cells.hpp"
#include "core/compare_matcher.hpp"
#include "logger_conf.hpp"
#include "sqlengines/excel.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"
#include "vexa_config.hpp"

namespace vexa::core::compare {

namespace {

using models::CompareResultItem;
using models::CompareResultType;

// The limit and the flag that says it is fixed. Until the flag is set, the limit here is a
// placeholder 0 that must not be used.
std::atomic<std::int64_t> g_meta_query_size{0};
std::atomic<bool> g_defaults_fixed{false};

// Reads the flag before the number. Before init_defaults() has run, each call takes the current
// setting; afterwards later changes of the setting have no effect here.
std::int64_t meta_query_size() {
    return g_defaults_fixed.load() ? g_meta_query_size.load() : settings()->meta_query_size;
}

// The columns of one source's metadata run as (name, data type), a repeated name keeping its
// first place and its last type.
std::vector<std::pair<std::string, std::string>> column_types(Connection& connection,
                                                              std::string_view query, int side) {
    models::Reporter report = connection.execute_query(query, meta_query_size());
    // A failed run comes back as a report with an error text, so this check has to precede any use
    // of the report's columns. The side number tells the user which of the two queries failed.
    if (!report.error.empty()) {
        throw util::HttpError(
            404, "Error loading source " + std::to_string(side) + " metadata: " + report.error);
    }
    std::vector<std::pair<std::string, std::string>> out;
    // Index in `out` of each name seen. The columns (a, int), (b, text), (a, date) give (a, date),
    // (b, text): the second a finds place 0 and only overwrites the type there.
    std::unordered_map<std::string, std::size_t> place;
    for (const models::QueryField& field : report.get_meta()) {
        const auto [at, added] = place.try_emplace(field.column_name, out.size());
        if (added) {
            out.emplace_back(field.column_name, field.data_type);
        } else {
            out[at->second].second = field.data_type;
        }
    }
    return out;
}

// The rows of one side's row query.
SideRows side_rows(Connection& connection, std::string_view query, std::int64_t limit, int side,
                   std::vector<std::string>* columns) {
    models::Reporter report = connection.execute_query(query, limit);
    if (!report.error.empty()) {
        throw util::HttpError(
            404, "Error loading source " + std::to_string(side) + " data: " + report.error);
    }
    // compare_rows passes a vector for the first source only, and null for the second. Cells are
    // then paired by position, and a changed cell is reported under the first source's column
    // name.
    if (columns) {
        for (const models::QueryField& field : report.get_meta())
            columns->push_back(field.column_name);
    }
    std::optional<std::vector<data::Batch>> batches = report.get_pandas();
    // A report without batches counts as a side with no rows, so the other side's rows all come
    // out as inserted or deleted.
    return SideRows(batches ? std::move(*batches) : std::vector<data::Batch>{});
}

CompareResultItem item(CompareResultType type) {
    CompareResultItem out;
    out.type = type;
    return out;
}

// Collects row items within the budget: each one spends a unit, and the comparison ends as
// soon as the budget is zero or less.
class Budget {
  public:
    explicit Budget(std::int64_t left) : left_(left) {}
    //! Adds `it`; false when the budget is spent.
    bool add(CompareResultItem it) {
        items_.push_back(std::move(it));
        // The item is kept before its unit is counted. Starting from 2, the first call leaves 1
        // and returns true, the second leaves 0 and returns false, and both items stay. A start of
        // 0 or less still keeps one item.
        return --left_ > 0;
    }
    // Moves the items out, so it is called once, after the last add().
    std::vector<CompareResultItem> take() { return std::move(items_); }

  private:
    std::int64_t left_;
    std::vector<CompareResultItem> items_;
};

// Both row numbers are zero-based positions in the rows read from their side, as the opcodes give
// them. For a row that only one side has, the other number is the place in the other side where it
// is missing.
CompareResultItem row_item(CompareResultType type, std::size_t row1, std::size_t row2) {
    CompareResultItem out = item(type);
    out.row1 = static_cast<std::int64_t>(row1);
    out.row2 = static_cast<std::int64_t>(row2);
    return out;
}

// Goes through the opcodes into `budget`; false once the budget is spent.
bool row_items(const std::vector<Opcode>& opcodes, const SideRows& rows1, const SideRows& rows2,
               const std::vector<std::string>& columns, Budget& budget) {
    for (const Opcode& op : opcodes) {
        switch (op.tag) {
            case OpTag::equal:
                // Rows of an equal range matched by hash, so their cells are not looked at again.
                break;
            // A replaced range pairs its rows from the top and compares them cell by cell; what
            // the longer side has left over is deleted or inserted. With rows 2 to 4 against rows
            // 2 to 3, the pairs are 2/2 and 3/3, and row 4 of the first side is reported as
            // deleted.
            case OpTag::replace: {
                const std::size_t r1 = op.i2 - op.i1;
                const std::size_t r2 = op.j2 - op.j1;
                for (std::size_t k = 0; k < std::min(r1, r2); ++k) {
                    for (std::size_t c = 0; c < columns.size(); ++c) {
                        const data::Value x = rows1.cell(op.i1 + k, c);
                        const data::Value y = rows2.cell(op.j1 + k, c);
                        // The second side may have fewer columns than the first side's list of
                        // names, so the kind is asked for only within each side's own column
                        // count.
                        const CellKind kind1 =
                            c < rows1.columns() ? rows1.kind(c) : CellKind::other;
                        const CellKind kind2 =
                            c < rows2.columns() ? rows2.kind(c) : CellKind::other;
                        // A missing cell of a number or date-time column on either side is
                        // never equal.
                        const CellKind kind =
                            kind1 == CellKind::other || kind1 == CellKind::text ? kind2 : kind1;
                        // A pair of rows whose cells all compare equal here yields no item, even
                        // though the row hashes put it in a replaced range.
                        if (cells_equal(x, y, kind)) continue;
                        CompareResultItem changed =
                            row_item(CompareResultType::value_changed, op.i1 + k, op.j1 + k);
                        changed.column = columns[c];
                        // Each value is written by its own side's kind, not by the shared kind
                        // that decided equality.
                        changed.value1 = cell_text(x, kind1);
                        changed.value2 = cell_text(y, kind2);
                        if (!budget.add(std::move(changed))) return false;
                    }
                }
                if (r1 > r2) {
                    for (std::size_t k = 0; k < r1 - r2; ++k) {
                        // Skips the r2 rows already paired. In the example above that is 2 + 2 + 0
                        // = 4, with op.j2 = 4 as the place in the second side.
                        if (!budget.add(
                                row_item(CompareResultType::row_delete, op.i1 + r2 + k, op.j2)))
                            return false;
                    }
                } else {
                    // Also reached when both ranges have the same length; the loop then runs zero
                    // times.
                    for (std::size_t k = 0; k < r2 - r1; ++k) {
                        if (!budget.add(
                                row_item(CompareResultType::row_insert, op.i2, op.j1 + r1 + k)))
                            return false;
                    }
                }
                break;
            }
            case OpTag::insert:
                for (std::size_t j = op.j1; j < op.j2; ++j) {
                    if (!budget.add(row_item(CompareResultType::row_insert, op.i1, j)))
                        return false;
                }
                break;
            case OpTag::delete_:
                for (std::size_t i = op.i1; i < op.i2; ++i) {
                    if (!budget.add(row_item(CompareResultType::row_delete, i, op.j1)))
                        return false;
                }
                break;
        }
    }
    // Units are left, so the items cover every opcode; compare_rows logs the opcodes only in this
    // case.
    return true;
}

}  // namespace

void init_defaults() {
    // The number is stored before the flag. In the reverse order a thread could see the flag set
    // and still read the initial 0 as its limit.
    g_meta_query_size.store(settings()->meta_query_size);
    g_defaults_fixed.store(true);
}

// Matches columns by name, whatever their position. With a int, b text, c date against a int, b
// int, d text, only a goes to `common`; b is a type change, c a deletion and d an insertion.
// `common` is appended to, not cleared, and follows the first source's order.
std::vector<CompareResultItem> compare_columns(Connection& connection1, Connection& connection2,
                                               std::string_view query1, std::string_view query2,
                                               std::vector<std::string>& common) {
    const auto columns1 = column_types(connection1, query1, 1);
    const auto columns2 = column_types(connection2, query2, 2);
    // The keys and values are views into columns1 and columns2, which must therefore stay
    // unchanged while the maps are in use. column_types leaves each name once, so emplace drops
    // nothing.
    std::unordered_map<std::string_view, std::string_view> types1;
    std::unordered_map<std::string_view, std::string_view> types2;
    for (const auto& [name, type] : columns1) types1.emplace(name, type);
    for (const auto& [name, type] : columns2) types2.emplace(name, type);
    std::vector<CompareResultItem> out;
    for (const auto& [name, type] : columns1) {
        const auto found = types2.find(name);
        if (found == types2.end()) {
            CompareResultItem deleted = item(CompareResultType::col_delete);
            deleted.column = name;
            out.push_back(std::move(deleted));
        } else if (found->second != type) {
            CompareResultItem changed = item(CompareResultType::type_changed);
            changed.column = name;
            changed.value1 = type;
            changed.value2 = std::string(found->second);
            out.push_back(std::move(changed));
        } else {
            common.push_back(name);
        }
    }
    // Only names the first source lacks remain to be reported; shared names were settled in the
    // loop above. Insertions thus come after all deletions and type changes.
    for (const auto& [name, type] : columns2) {
        if (types1.contains(name)) continue;
        CompareResultItem inserted = item(CompareResultType::col_insert);
        inserted.column = name;
        out.push_back(std::move(inserted));
    }
    return out;
}

std::vector<CompareResultItem> compare_rows(Connection& connection1, Connection& connection2,
                                            std::string_view query1, std::string_view query2,
                                            std::int64_t result_left,
                                            const models::CompareOptions& options) {
    std::vector<std::string> columns;
    const SideRows rows1 = side_rows(connection1, query1, options.rows_limit, 1, &columns);
    // Each query may take long, so a cancelled request stops here before the second one starts,
    // and again before the hashing.
    util::throw_if_cancelled();
    const SideRows rows2 = side_rows(connection2, query2, options.rows_limit, 2, nullptr);
    util::throw_if_cancelled();
    debug_log("columns = ");
    debug_log(columns);
    // The matcher works on spans of these two vectors, so they are kept as locals that outlive it.
    // The opcodes are plain positions and need neither afterwards.
    const std::vector<std::uint64_t> hashes1 = rows1.hashes();
    const std::vector<std::uint64_t> hashes2 = rows2.hashes();
    const std::vector<Opcode> opcodes = SequenceMatcher(hashes1, hashes2).get_opcodes();
    Budget budget(result_left);
    // row_items has to be the left operand: it fills the budget, and the log check only decides
    // about the text. Swapped, a run without debug logging would return no items.
    if (row_items(opcodes, rows1, rows2, columns, budget) && log_enabled(LogLevel::debug)) {
        std::string text;
        for (const Opcode& op : opcodes) {
            text += "('" + std::string(op_tag_text(op.tag)) + "', " + std::to_string(op.i1) + ", " +
                    std::to_string(op.i2) + ", " + std::to_string(op.j1) + ", " +
                    std::to_string(op.j2) + ") ";
        }
        debug_log(text);
    }
    return budget.take();
}

std::vector<CompareResultItem> compare_xls(Connection& conn1, Connection& conn2,
                                           std::string_view table1, std::string_view table2,
                                           const models::CompareOptions& options) {
    return log_params(
        "compare_xls",
        [&] {
            // The cast to a reference throws std::bad_cast when a connection is not of the Excel
            // engine, before any formula is read.
            auto& book1 = dynamic_cast<sqlengines::EngineConnectionExcelFast&>(conn1);
            auto& book2 = dynamic_cast<sqlengines::EngineConnectionExcelFast&>(conn2);
            const workbook::FormulaMap formulas1 = book1.extract_formulas(table1);
            const workbook::FormulaMap formulas2 = book2.extract_formulas(table2);
            // Keys are views and values are pointers into formulas1 and formulas2, which spares
            // copying the formulas but ties the maps to the lifetime of those two locals.
            std::unordered_map<std::string_view, const std::optional<std::string>*> by_ref1;
            std::unordered_map<std::string_view, const std::optional<std::string>*> by_ref2;
            for (const auto& [ref, formula] : formulas1.items) by_ref1.emplace(ref, &formula);
            for (const auto& [ref, formula] : formulas2.items) by_ref2.emplace(ref, &formula);
            std::vector<CompareResultItem> out;
            for (const auto& [ref, formula] : formulas1.items) {
                const auto found = by_ref2.find(ref);
                if (found == by_ref2.end()) {
                    CompareResultItem removed = item(CompareResultType::formula_removed);
                    removed.column = ref;
                    removed.value1 = formula;
                    out.push_back(std::move(removed));
                } else if (*found->second != formula) {
                    // The compared values are optionals: two empty ones are equal, while an empty
                    // one against a text is a change. A reference listed without a formula text is
                    // therefore not treated as removed.
                    CompareResultItem changed = item(CompareResultType::formula_changed);
                    changed.column = ref;
                    changed.value1 = formula;
                    changed.value2 = *found->second;
                    out.push_back(std::move(changed));
                }
            }
            // The second pass reports only references the first source lacks, so additions follow
            // the removals and changes. The added formula goes into value1, and value2 is not set.
            for (const auto& [ref, formula] : formulas2.items) {
                if (by_ref1.contains(ref)) continue;
                CompareResultItem added = item(CompareResultType::formula_added);
                added.column = ref;
                added.value1 = formula;
                out.push_back(std::move(added));
            }
            return out;
        },
        log_repr(conn1), log_repr(conn2), table1, table2, options);
}

}  // namespace vexa::core::compare

#include "xmla/shaping.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "logger_conf.hpp"
#include "util/error.hpp"

namespace vexa::xmla {

namespace {

constexpr std::string_view k_measure = "Measure";
constexpr std::string_view k_value = "value";
constexpr std::string_view k_no_data = "no_data";
constexpr std::size_t k_logged_rows = 20;

// Label values are equal when they hold the same value of the same kind; the missing kinds are
// each equal to themselves, as a data frame's labels group them.
struct CellEqual {
    bool operator()(const Cell& a, const Cell& b) const {
        if (a.index() != b.index()) return false;
        if (const double* x = std::get_if<double>(&a)) {
            const double y = std::get<double>(b);
            return *x == y || (std::isnan(*x) && std::isnan(y));
        }
        return a == b;
    }
};

struct CellHash {
    std::size_t operator()(const Cell& cell) const {
        const std::size_t kind = cell.index() * 0x9E3779B97F4A7C15ULL;
        struct Hash {
            std::size_t operator()(std::monostate) const { return 0; }
            std::size_t operator()(const std::string& text) const {
                return std::hash<std::string>()(text);
            }
            std::size_t operator()(std::int64_t number) const {
                return std::hash<std::int64_t>()(number);
            }
            std::size_t operator()(double number) const {
                if (std::isnan(number)) return 1;
                return std::hash<double>()(number == 0 ? 0.0 : number);
            }
            std::size_t operator()(bool flag) const { return flag ? 3 : 2; }
            std::size_t operator()(const data::Timestamp& time) const {
                return std::hash<std::int64_t>()(time.value.micros) ^ time.nanos;
            }
            std::size_t operator()(MissingTime) const { return 4; }
        };
        return kind ^ std::visit(Hash{}, cell);
    }
};

struct CodesHash {
    std::size_t operator()(const std::vector<std::uint32_t>& codes) const {
        std::size_t seed = codes.size();
        for (const std::uint32_t code : codes) seed = seed * 1000003 ^ code;
        return seed;
    }
};

// The distinct tuples of some columns of a frame, each kept once, in order of first appearance;
// `ids` gives each row's tuple.
struct LabelIndex {
    std::vector<Label> labels;
    std::vector<std::uint32_t> ids;
};

LabelIndex index_labels(const std::vector<const FrameColumn*>& columns, std::size_t rows) {
    LabelIndex index;
    index.ids.resize(rows);
    if (columns.empty()) {
        if (rows > 0) index.labels.emplace_back();
        return index;
    }
    // Each column's values get codes first, so that a tuple is looked up by its codes and no
    // value is copied for a look-up.
    std::vector<std::vector<std::uint32_t>> codes(columns.size(), std::vector<std::uint32_t>(rows));
    std::vector<std::vector<const Cell*>> values(columns.size());
    for (std::size_t level = 0; level < columns.size(); ++level) {
        std::unordered_map<std::reference_wrapper<const Cell>, std::uint32_t, CellHash, CellEqual>
            seen;
        for (std::size_t row = 0; row < rows; ++row) {
            const Cell& cell = columns[level]->cells[row];
            const auto [place, added] =
                seen.try_emplace(std::cref(cell), static_cast<std::uint32_t>(values[level].size()));
            if (added) values[level].push_back(&cell);
            codes[level][row] = place->second;
        }
    }
    std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, CodesHash> tuples;
    std::vector<std::uint32_t> tuple(columns.size());
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t level = 0; level < columns.size(); ++level)
            tuple[level] = codes[level][row];
        const auto [place, added] =
            tuples.try_emplace(tuple, static_cast<std::uint32_t>(index.labels.size()));
        if (added) {
            Label label;
            label.reserve(columns.size());
            for (std::size_t level = 0; level < columns.size(); ++level)
                label.push_back(*values[level][tuple[level]]);
            index.labels.push_back(std::move(label));
        }
        index.ids[row] = place->second;
    }
    return index;
}

const FrameColumn& need(const Frame& df, std::string_view name) {
    if (const FrameColumn* column = df.find(name)) return *column;
    throw util::KeyError(std::string(name));
}

std::vector<const FrameColumn*> need_all(const Frame& df, const std::vector<std::string>& names) {
    std::vector<const FrameColumn*> columns;
    columns.reserve(names.size());
    for (const std::string& name : names) columns.push_back(&need(df, name));
    return columns;
}

std::vector<std::string> axis_names(const std::vector<mdxparse::Item>& items) {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const mdxparse::Item& item : items)
        names.push_back(item.is_measure ? std::string(k_measure) : item.table + "." + item.column);
    return names;
}

bool is_numeric(ColumnKind kind) { return kind == ColumnKind::integer || kind == ColumnKind::real; }

// The one kind of values gathered from columns of `kinds`: their own when they agree, floats
// for integers among floats, mixed values otherwise.
ColumnKind common_kind(const std::vector<ColumnKind>& kinds) {
    if (kinds.empty()) return ColumnKind::other;
    if (std::all_of(kinds.begin(), kinds.end(), [&](ColumnKind k) { return k == kinds[0]; }))
        return kinds[0];
    if (std::all_of(kinds.begin(), kinds.end(), is_numeric)) return ColumnKind::real;
    return ColumnKind::other;
}

void integers_to_floats(std::vector<Cell>& cells) {
    for (Cell& cell : cells) {
        if (const std::int64_t* number = std::get_if<std::int64_t>(&cell))
            cell = static_cast<double>(*number);
    }
}

// The measures unpivoted: the key columns once per measure, then "Measure" (the measure's
// name) and "value" (its value).
Frame melt(Frame df, const std::vector<std::string>& keys,
           const std::vector<std::string>& measure_names) {
    const std::vector<const FrameColumn*> key_columns = need_all(df, keys);
    const std::vector<const FrameColumn*> measure_columns = need_all(df, measure_names);
    const std::size_t rows = df.rows;
    Frame long_frame;
    long_frame.rows = rows * measure_names.size();
    for (const FrameColumn* key : key_columns) {
        std::vector<Cell> cells;
        cells.reserve(long_frame.rows);
        for (std::size_t m = 0; m < measure_names.size(); ++m)
            cells.insert(cells.end(), key->cells.begin(), key->cells.end());
        long_frame.add(key->name, key->kind, std::move(cells));
    }
    std::vector<Cell> names;
    names.reserve(long_frame.rows);
    std::vector<Cell> values;
    values.reserve(long_frame.rows);
    std::vector<ColumnKind> kinds;
    for (std::size_t m = 0; m < measure_names.size(); ++m) {
        names.insert(names.end(), rows, Cell(measure_names[m]));
        const FrameColumn* measure = measure_columns[m];
        values.insert(values.end(), measure->cells.begin(), measure->cells.end());
        kinds.push_back(measure->kind);
    }
    const ColumnKind kind = common_kind(kinds);
    if (kind == ColumnKind::real) integers_to_floats(values);
    long_frame.add(std::string(k_measure), ColumnKind::other, std::move(names));
    long_frame.add(std::string(k_value), kind, std::move(values));
    return long_frame;
}

// Rows by the tuples of `row_names`, columns by those of `column_names` (with `value_level`,
// the value column's name in front when asked), cells from `value_name`.
Grid pivot(Frame& df, const std::vector<std::string>& row_names,
           const std::vector<std::string>& column_names, const std::string& value_name,
           bool value_level) {
    const std::vector<const FrameColumn*> row_columns = need_all(df, row_names);
    const std::vector<const FrameColumn*> column_columns = need_all(df, column_names);
    need(df, value_name);
    FrameColumn& values = *std::find_if(df.columns.begin(), df.columns.end(),
                                        [&](const FrameColumn& c) { return c.name == value_name; });
    const LabelIndex rows = index_labels(row_columns, df.rows);
    LabelIndex columns = index_labels(column_columns, df.rows);
    Grid grid;
    grid.row_labels = rows.labels;
    grid.column_labels = std::move(columns.labels);
    if (value_level) {
        for (Label& label : grid.column_labels) label.insert(label.begin(), Cell(value_name));
    }
    const std::size_t width = grid.column_labels.size();
    grid.cells.resize(grid.row_labels.size() * width);
    std::vector<bool> filled(grid.cells.size(), false);
    for (std::size_t row = 0; row < df.rows; ++row) {
        const std::size_t place = rows.ids[row] * width + columns.ids[row];
        if (filled[place])
            throw util::ValueError("Index contains duplicate entries, cannot reshape");
        filled[place] = true;
        grid.cells[place] = std::move(values.cells[row]);
    }
    if (std::find(filled.begin(), filled.end(), false) == filled.end()) return grid;
    if (values.kind == ColumnKind::integer) integers_to_floats(grid.cells);
    const Cell hole = values.kind == ColumnKind::timestamp
                          ? Cell(MissingTime{})
                          : Cell(std::numeric_limits<double>::quiet_NaN());
    for (std::size_t place = 0; place < grid.cells.size(); ++place) {
        if (!filled[place]) grid.cells[place] = hole;
    }
    return grid;
}

// The tuple of `columns` in each row of `df`, row by row.
std::vector<Label> row_tuples(const Frame& df, const std::vector<const FrameColumn*>& columns) {
    std::vector<Label> tuples;
    tuples.reserve(df.rows);
    for (std::size_t row = 0; row < df.rows; ++row) {
        Label label;
        for (const FrameColumn* column : columns) label.push_back(column->cells[row]);
        tuples.push_back(std::move(label));
    }
    return tuples;
}

// Rows labelled by the tuples of `row_names` row by row, the other columns as they stand.
Grid rows_by(Frame& df, const std::vector<std::string>& row_names) {
    Grid grid;
    grid.row_labels = row_tuples(df, need_all(df, row_names));
    std::vector<FrameColumn*> others;
    for (FrameColumn& column : df.columns) {
        if (std::find(row_names.begin(), row_names.end(), column.name) != row_names.end()) continue;
        grid.column_labels.push_back({Cell(column.name)});
        others.push_back(&column);
    }
    grid.cells.resize(df.rows * others.size());
    for (std::size_t row = 0; row < df.rows; ++row) {
        for (std::size_t c = 0; c < others.size(); ++c)
            grid.cells[row * others.size() + c] = std::move(others[c]->cells[row]);
    }
    return grid;
}

// One column per row of `df`, labelled by its tuple of `column_names`; one row per other
// column, labelled by its name.
Grid transposed(Frame& df, const std::vector<std::string>& column_names) {
    Grid grid;
    grid.column_labels = row_tuples(df, need_all(df, column_names));
    std::vector<FrameColumn*> others;
    std::vector<ColumnKind> kinds;
    for (FrameColumn& column : df.columns) {
        if (std::find(column_names.begin(), column_names.end(), column.name) != column_names.end())
            continue;
        grid.row_labels.push_back({Cell(column.name)});
        others.push_back(&column);
        kinds.push_back(column.kind);
    }
    grid.cells.reserve(others.size() * df.rows);
    for (FrameColumn* column : others) {
        for (Cell& cell : column->cells) grid.cells.push_back(std::move(cell));
    }
    // A transposed column holds one value of every former column, in their common type.
    if (common_kind(kinds) == ColumnKind::real) integers_to_floats(grid.cells);
    return grid;
}

std::string preview(const Frame& df) {
    std::string text = "\n";
    for (const FrameColumn& column : df.columns) text += column.name + "\t";
    const std::size_t rows = std::min(df.rows, k_logged_rows);
    for (std::size_t row = 0; row < rows; ++row) {
        text += '\n';
        for (const FrameColumn& column : df.columns) {
            append_cell_text(text, column.cells[row]);
            text += '\t';
        }
    }
    return text;
}

std::string label_text(const Label& label) {
    if (label.size() == 1) return cell_text(label[0]);
    std::string text = "(";
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (i > 0) text += ", ";
        append_cell_text(text, label[i]);
    }
    return text + ")";
}

std::string preview(const Grid& grid) {
    std::string text = "\n";
    for (const Label& label : grid.column_labels) text += "\t" + label_text(label);
    const std::size_t rows = std::min(grid.row_labels.size(), k_logged_rows);
    for (std::size_t row = 0; row < rows; ++row) {
        text += '\n' + label_text(grid.row_labels[row]);
        for (std::size_t c = 0; c < grid.column_labels.size(); ++c) {
            text += '\t';
            append_cell_text(text, grid.at(row, c));
        }
    }
    return text;
}

bool debug_on() { return log_enabled(LogLevel::debug); }

// The order of `labels` by their sort texts, stable.
std::vector<std::size_t> sorted_order(const std::vector<Label>& labels) {
    std::vector<std::vector<std::string>> keys;
    keys.reserve(labels.size());
    for (const Label& label : labels) {
        std::vector<std::string> key;
        key.reserve(label.size());
        for (const Cell& value : label) key.push_back(axe_sort_value(value));
        keys.push_back(std::move(key));
    }
    std::vector<std::size_t> order(labels.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // std::string compares bytes as unsigned characters, and UTF-8 keeps code-point order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

bool is_identity(const std::vector<std::size_t>& order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] != i) return false;
    }
    return true;
}

}  // namespace

Grid parse_data(const mdxparse::Query& query, Frame df) {
    debug_log("ExecuteHandler - parse_data");
    std::vector<std::string> measure_names;
    for (const mdxparse::Item& measure : query.measures) measure_names.push_back(measure.column);
    const std::vector<std::string> column_names = axis_names(query.columns);
    const std::vector<std::string> row_names = axis_names(query.rows);
    const std::size_t k = measure_names.size();
    if (k == 0) {
        df.add(std::string(k_no_data), ColumnKind::other, std::vector<Cell>(df.rows));
        measure_names = {std::string(k_no_data)};
    }
    const bool debug = debug_on();
    if (debug) {
        debug_log("columns");
        debug_log(nlohmann::ordered_json(column_names));
        debug_log("rows");
        debug_log(nlohmann::ordered_json(row_names));
        debug_log(preview(df));
    }
    if (k >= 2) {
        std::vector<std::string> keys;
        for (const auto* names : {&column_names, &row_names}) {
            for (const std::string& name : *names) {
                if (name != k_measure) keys.push_back(name);
            }
        }
        if (debug) {
            debug_log("-- True columns");
            debug_log(nlohmann::ordered_json(keys));
            debug_log("-- Measures");
            debug_log(nlohmann::ordered_json(measure_names));
        }
        df = melt(std::move(df), keys, measure_names);
        measure_names = {std::string(k_value)};
        if (debug) {
            debug_log("after melt");
            debug_log(preview(df));
        }
    }
    Grid grid;
    if (!column_names.empty() && !row_names.empty()) {
        debug_log("Common case");
        grid = pivot(df, row_names, column_names, measure_names[0], true);
        if (k != 1) {
            for (Label& label : grid.column_labels) label.erase(label.begin());
        }
    } else if (!row_names.empty()) {
        debug_log("No columns case");
        if (debug) debug_log(nlohmann::ordered_json(row_names));
        if (k >= 2) {
            if (std::find(row_names.begin(), row_names.end(), k_measure) != row_names.end()) {
                throw util::ValueError("'Measure' is both a row level and the pivoted column");
            }
            grid = pivot(df, row_names, {std::string(k_measure)}, std::string(k_value), false);
        } else {
            grid = rows_by(df, row_names);
        }
    } else if (!column_names.empty()) {
        debug_log("No rows case");
        if (debug) debug_log(nlohmann::ordered_json(column_names));
        grid = transposed(df, column_names);
    } else {
        debug_log("only measures case");
        for (std::size_t row = 0; row < df.rows; ++row)
            grid.row_labels.push_back({Cell(static_cast<std::int64_t>(row))});
        for (const FrameColumn& column : df.columns)
            grid.column_labels.push_back({Cell(column.name)});
        grid.cells.resize(df.rows * df.columns.size());
        for (std::size_t c = 0; c < df.columns.size(); ++c) {
            for (std::size_t row = 0; row < df.rows; ++row)
                grid.cells[row * df.columns.size() + c] = std::move(df.columns[c].cells[row]);
        }
    }
    if (debug) debug_log(preview(grid));
    return grid;
}

void fix_axes_na(Grid& grid) {
    for (auto* labels : {&grid.column_labels, &grid.row_labels}) {
        for (Label& label : *labels) {
            for (Cell& value : label) {
                if (is_missing(value)) value = std::string();
            }
        }
    }
}

void group_axes(Grid& grid) {
    const std::vector<std::size_t> row_order = sorted_order(grid.row_labels);
    const std::vector<std::size_t> column_order = sorted_order(grid.column_labels);
    if (is_identity(row_order) && is_identity(column_order)) return;
    const std::size_t width = grid.column_labels.size();
    std::vector<Cell> cells(grid.cells.size());
    for (std::size_t r = 0; r < row_order.size(); ++r) {
        for (std::size_t c = 0; c < width; ++c)
            cells[r * width + c] = std::move(grid.cells[row_order[r] * width + column_order[c]]);
    }
    grid.cells = std::move(cells);
    auto reorder = [](std::vector<Label>& labels, const std::vector<std::size_t>& order) {
        std::vector<Label> sorted;
        sorted.reserve(labels.size());
        for (const std::size_t index : order) sorted.push_back(std::move(labels[index]));
        labels = std::move(sorted);
    };
    reorder(grid.row_labels, row_order);
    reorder(grid.column_labels, column_order);
}

std::string axe_sort_value(const Cell& value) {
    if (const std::string* text = std::get_if<std::string>(&value); text && *text == "All")
        return "All";
    std::string key = "N";
    append_cell_text(key, value);
    return key;
}

}  // namespace vexa::xmla

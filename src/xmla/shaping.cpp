/*
 * Lays a backend's flat frame out as a grid of labelled rows and columns, with the cells stored
 * row by row in one vector. The work starts before the backend is asked: take_listed_members
 * rewrites the query, and what it returns must reach keep_listed, which drops the surplus rows of
 * the answer. parse_data then chooses by which axes are empty and by the number of measures: melt
 * and pivot, rows_by, transposed, or a plain copy. The helpers move cells out of the frame instead
 * of copying them, so a frame is spent once its grid is made. fix_axes_na and group_axes finish
 * the grid in place, and blanking the labels first lets them sort as empty texts.
 */
#include "xmla/shaping.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "logger_conf.hpp"
#include "util/error.hpp"
#include "xmla/err_handling.hpp"

namespace vexa::xmla {

namespace {

// Serves both as the level name axis_names gives the measures item and as the column name melt
// adds; pivot finds the melted names only because the two are the same text.
constexpr std::string_view k_measure = "Measure";
constexpr std::string_view k_value = "value";
constexpr std::string_view k_no_data = "no_data";
constexpr std::size_t k_logged_rows = 20;

// Label values are equal when they hold the same value of the same kind; the missing kinds are
// each equal to themselves, as a data frame's labels group them.
struct CellEqual {
    bool operator()(const Cell& a, const Cell& b) const {
        // Kinds are compared first, so an integer 1 and a float 1.0 stay two different labels, and
        // the std::get below cannot meet another type.
        if (a.index() != b.index()) return false;
        if (const double* x = std::get_if<double>(&a)) {
            const double y = std::get<double>(b);
            // NaN is unequal to itself in plain comparison; without the second test every NaN row
            // would start a label of its own.
            return *x == y || (std::isnan(*x) && std::isnan(y));
        }
        return a == b;
    }
};

// Must agree with CellEqual: cells that compare equal have to hash alike, or the map would hold
// the same label twice. Any change to one needs the same change in the other.
struct CellHash {
    std::size_t operator()(const Cell& cell) const {
        // Mixing in the kind keeps values of different kinds apart even where their own hashes
        // coincide, such as an integer 1 and a NaN that both yield 1.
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
                // NaNs can differ in their bits yet count as one label, so they share a fixed
                // hash.
                if (std::isnan(number)) return 1;
                // -0.0 equals 0.0, so both are hashed as 0.0.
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
        // Starts from the length and folds in one code at a time, so order counts: from seed 2,
        // the codes {1, 2} give 2000007 after the first step, while {2, 1} give 2000004.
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

// Works in two passes: every column's values are numbered, then the rows' tuples of numbers are.
// For columns x, y, x, x and p, p, q, p the codes are 0, 1, 0, 0 and 0, 0, 1, 0; the tuples (0,0),
// (1,0), (0,1), (0,0) give three labels and the ids 0, 1, 2, 0.
LabelIndex index_labels(const std::vector<const FrameColumn*>& columns, std::size_t rows) {
    LabelIndex index;
    index.ids.resize(rows);
    // With no columns, all rows share one empty tuple, and the ids are already 0 from the resize.
    // A frame without rows gets no label at all, so no id points at nothing.
    if (columns.empty()) {
        if (rows > 0) index.labels.emplace_back();
        return index;
    }
    // Each column's values get codes first, so that a tuple is looked up by its codes and no
    // value is copied for a look-up.
    std::vector<std::vector<std::uint32_t>> codes(columns.size(), std::vector<std::uint32_t>(rows));
    std::vector<std::vector<const Cell*>> values(columns.size());
    for (std::size_t level = 0; level < columns.size(); ++level) {
        // The keys refer to cells inside the frame, and `values` points at them too, so the
        // frame's cells must stay put until the labels have been copied out.
        std::unordered_map<std::reference_wrapper<const Cell>, std::uint32_t, CellHash, CellEqual>
            seen;
        for (std::size_t row = 0; row < rows; ++row) {
            const Cell& cell = columns[level]->cells[row];
            // The size of `values` before the insertion is the next free code; try_emplace ignores
            // it when the value is known already, and `place` then gives the earlier code.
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
            // Only here are cells copied, once per distinct tuple: each level's code leads back to
            // the first cell that held the value.
            for (std::size_t level = 0; level < columns.size(); ++level)
                label.push_back(*values[level][tuple[level]]);
            index.labels.push_back(std::move(label));
        }
        index.ids[row] = place->second;
    }
    return index;
}

// The lookup for columns the query depends on: a missing one ends the request with its name in the
// error, so callers may use the result without a test.
const FrameColumn& need(const Frame& frame, std::string_view name) {
    if (const FrameColumn* column = frame.find(name)) return *column;
    throw util::KeyError(std::string(name));
}

std::vector<const FrameColumn*> need_all(const Frame& frame,
                                         const std::vector<std::string>& names) {
    std::vector<const FrameColumn*> columns;
    columns.reserve(names.size());
    for (const std::string& name : names) columns.push_back(&need(frame, name));
    return columns;
}

// These names must match the frame's column labels exactly, since they are looked up as text. The
// measures item has no table or column of its own there and becomes the "Measure" level.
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

// Cells of other kinds, missing ones included, are left as they are. Integers beyond 2^53 in size
// may be rounded, as a double cannot hold them all.
void integers_to_floats(std::vector<Cell>& cells) {
    for (Cell& cell : cells) {
        if (const std::int64_t* number = std::get_if<std::int64_t>(&cell))
            cell = static_cast<double>(*number);
    }
}

// The measures unpivoted: the key columns once per measure, then "Measure" (the measure's
// name) and "value" (its value).
Frame melt(Frame frame, const std::vector<std::string>& keys,
           const std::vector<std::string>& measure_names) {
    // Both lookups come before any building, so a missing column throws before memory is spent on
    // the long frame.
    const std::vector<const FrameColumn*> key_columns = need_all(frame, keys);
    const std::vector<const FrameColumn*> measure_columns = need_all(frame, measure_names);
    const std::size_t rows = frame.rows;
    Frame long_frame;
    // Rows are laid out measure by measure: two rows and the measures A and B give A0, A1, B0, B1.
    // The key, name and value columns below all follow this order, which is what keeps a value
    // beside its keys.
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
    // One column needs one kind: an integer measure with 3 and a float measure with 2.5 end up as
    // 3.0 and 2.5. With a text measure among them the kind is `other` and the integers stay
    // integers.
    const ColumnKind kind = common_kind(kinds);
    if (kind == ColumnKind::real) integers_to_floats(values);
    long_frame.add(std::string(k_measure), ColumnKind::other, std::move(names));
    long_frame.add(std::string(k_value), kind, std::move(values));
    return long_frame;
}

// Rows by the tuples of `row_names`, columns by those of `column_names` (with `value_level`,
// the value column's name in front when asked), cells from `value_name`.
Grid pivot(Frame& frame, const std::vector<std::string>& row_names,
           const std::vector<std::string>& column_names, const std::string& value_name,
           bool value_level) {
    const std::vector<const FrameColumn*> row_columns = need_all(frame, row_names);
    const std::vector<const FrameColumn*> column_columns = need_all(frame, column_names);
    // Throws for a missing value column, so the search that follows, needed to get a column that
    // can be changed, is sure to find one and may be dereferenced at once.
    need(frame, value_name);
    FrameColumn& values = *std::find_if(frame.columns.begin(), frame.columns.end(),
                                        [&](const FrameColumn& c) { return c.name == value_name; });
    const LabelIndex rows = index_labels(row_columns, frame.rows);
    LabelIndex columns = index_labels(column_columns, frame.rows);
    // The label counts are known here and the grid is not yet allocated. The product can far
    // exceed the frame's rows: 5,000 rows that each have their own row and column tuple would ask
    // for 25 million cells.
    check_answer_cells(rows.labels.size() * columns.labels.size());
    Grid grid;
    grid.row_labels = rows.labels;
    grid.column_labels = std::move(columns.labels);
    if (value_level) {
        // Done after the tuples were numbered; the same level is added to each label, so the ids
        // still point at the right columns.
        for (Label& label : grid.column_labels) label.insert(label.begin(), Cell(value_name));
    }
    const std::size_t width = grid.column_labels.size();
    grid.cells.resize(grid.row_labels.size() * width);
    // Kept apart from the cells because a backend may send a missing value: such a cell is filled
    // and is neither a hole nor free for a second row.
    std::vector<bool> filled(grid.cells.size(), false);
    for (std::size_t row = 0; row < frame.rows; ++row) {
        // The grid is row-major: with a width of 3, row tuple 2 and column tuple 1 land at 2 * 3 +
        // 1 = 7.
        const std::size_t place = rows.ids[row] * width + columns.ids[row];
        if (filled[place])
            throw util::ValueError("Index contains duplicate entries, cannot reshape");
        filled[place] = true;
        grid.cells[place] = std::move(values.cells[row]);
    }
    // A full grid keeps its integers. Only a hole forces the change to floats below, because NaN
    // has no integer form and a column is to hold one kind.
    if (std::find(filled.begin(), filled.end(), false) == filled.end()) return grid;
    if (values.kind == ColumnKind::integer) integers_to_floats(grid.cells);
    // Timestamps get their own missing value so that the column stays one of times; the other
    // kinds, text included, get NaN.
    const Cell hole = values.kind == ColumnKind::timestamp
                          ? Cell(MissingTime{})
                          : Cell(std::numeric_limits<double>::quiet_NaN());
    for (std::size_t place = 0; place < grid.cells.size(); ++place) {
        if (!filled[place]) grid.cells[place] = hole;
    }
    return grid;
}

// The tuple of the columns `names` in each row of `frame`, row by row. The cells move into the
// labels: `frame` is not read for them again (a column named twice is copied).
std::vector<Label> row_tuples(Frame& frame, const std::vector<std::string>& names) {
    // Called for its throw alone: it proves that each name exists before the searches below are
    // dereferenced.
    need_all(frame, names);
    std::vector<FrameColumn*> columns;
    std::vector<bool> last_use;
    for (std::size_t i = 0; i < names.size(); ++i) {
        columns.push_back(&*std::find_if(frame.columns.begin(), frame.columns.end(),
                                         [&](const FrameColumn& c) { return c.name == names[i]; }));
        // For the names a, b, a this gives false, true, true: the first a is copied and the last
        // one moved. Moving at the first use would leave the later level with an emptied cell.
        last_use.push_back(std::find(names.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                     names.end(), names[i]) == names.end());
    }
    std::vector<Label> tuples;
    tuples.reserve(frame.rows);
    for (std::size_t row = 0; row < frame.rows; ++row) {
        Label label;
        label.reserve(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            Cell& cell = columns[i]->cells[row];
            label.push_back(last_use[i] ? std::move(cell) : cell);
        }
        tuples.push_back(std::move(label));
    }
    // Swapping with an empty vector releases the memory, which clear() would not promise. The
    // columns stay in the frame but hold no cells, so nothing may index them by row afterwards.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (last_use[i]) std::vector<Cell>().swap(columns[i]->cells);
    }
    return tuples;
}

// Rows labelled by the tuples of `row_names` row by row, the other columns as they stand.
Grid rows_by(Frame& frame, const std::vector<std::string>& row_names) {
    // Nothing is grouped here: two rows with the same tuple stay two grid rows, where pivot would
    // throw.
    Grid grid;
    need_all(frame, row_names);
    std::vector<FrameColumn*> others;
    for (FrameColumn& column : frame.columns) {
        if (std::find(row_names.begin(), row_names.end(), column.name) != row_names.end()) continue;
        grid.column_labels.push_back({Cell(column.name)});
        // The pointers into frame.columns hold because no column is added or removed before the
        // last cell has moved.
        others.push_back(&column);
    }
    check_answer_cells(frame.rows * others.size());
    // Empties only the columns named as labels; the ones in `others` were left out by name and
    // still have their cells for the loop below.
    grid.row_labels = row_tuples(frame, row_names);
    grid.cells.resize(frame.rows * others.size());
    for (std::size_t row = 0; row < frame.rows; ++row) {
        for (std::size_t c = 0; c < others.size(); ++c)
            grid.cells[row * others.size() + c] = std::move(others[c]->cells[row]);
    }
    return grid;
}

// One column per row of `frame`, labelled by its tuple of `column_names`; one row per other
// column, labelled by its name.
Grid transposed(Frame& frame, const std::vector<std::string>& column_names) {
    Grid grid;
    need_all(frame, column_names);
    std::vector<FrameColumn*> others;
    std::vector<ColumnKind> kinds;
    for (FrameColumn& column : frame.columns) {
        if (std::find(column_names.begin(), column_names.end(), column.name) != column_names.end())
            continue;
        grid.row_labels.push_back({Cell(column.name)});
        others.push_back(&column);
        kinds.push_back(column.kind);
    }
    check_answer_cells(frame.rows * others.size());
    grid.column_labels = row_tuples(frame, column_names);
    grid.cells.reserve(others.size() * frame.rows);
    // Going through one former column after the other yields the new grid in row-major order: a
    // column 1, 2 followed by a column 3, 4 becomes the rows 1, 2 and 3, 4, so no index is
    // computed.
    for (FrameColumn* column : others) {
        for (Cell& cell : column->cells) grid.cells.push_back(std::move(cell));
    }
    // A transposed column holds one value of every former column, in their common type.
    if (common_kind(kinds) == ColumnKind::real) integers_to_floats(grid.cells);
    return grid;
}

// Shows the column names and at most the first k_logged_rows rows, which bounds the size of a log
// entry however large the frame is.
std::string preview(const Frame& frame) {
    std::string text = "\n";
    for (const FrameColumn& column : frame.columns) text += column.name + "\t";
    const std::size_t rows = std::min(frame.rows, k_logged_rows);
    for (std::size_t row = 0; row < rows; ++row) {
        text += '\n';
        for (const FrameColumn& column : frame.columns) {
            append_cell_text(text, column.cells[row]);
            text += '\t';
        }
    }
    return text;
}

// A single level is shown bare, several as a tuple, such as (2023, Q1); an empty label shows as
// ().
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

// Callers test this before they build a preview or a JSON list, as that text is costly and would
// be thrown away with debug logging off.
bool debug_on() { return log_enabled(LogLevel::debug); }

// The order of `labels` by their sort texts, stable. Each label's key is the sort texts of its
// levels joined by a NUL, which sorts below every character a text can hold, so that the keys
// compare as the lists of texts would, level by level.
std::vector<std::size_t> sorted_order(const std::vector<Label>& labels) {
    // The keys are built once, ahead of the sort, so comparisons do not format cells again. The
    // labels (2023, Q1) and (2023, All) give N2023, NUL, NQ1 and N2023, NUL, All, so the subtotal
    // comes first within its year.
    std::vector<std::string> keys;
    keys.reserve(labels.size());
    for (const Label& label : labels) {
        std::string key;
        for (std::size_t i = 0; i < label.size(); ++i) {
            if (i != 0) key += '\0';
            key += axe_sort_value(label[i]);
        }
        keys.push_back(std::move(key));
    }
    std::vector<std::size_t> order(labels.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // std::string compares bytes as unsigned characters, and UTF-8 keeps code-point order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

// Rearranges `items` in place so that item i becomes the one that stood at `from(i)`, a
// permutation, following its cycles: nothing the size of `items` is allocated.
template <typename T, typename From>
void permute(std::vector<T>& items, From from) {
    // With the items a, b, c and `from` giving 2, 0, 1, the first cycle sets place 0 to c, place 2
    // to b and place 1 to a, for c, a, b. The bits mark settled places so that no cycle runs
    // twice. If `from` were not a permutation, a cycle might never return to its start.
    std::vector<bool> done(items.size(), false);
    for (std::size_t start = 0; start < items.size(); ++start) {
        if (done[start]) continue;
        // Lifting out the first item opens a gap that travels along the cycle; the item closes it
        // at the end, when its own place has long been overwritten.
        T first = std::move(items[start]);
        std::size_t at = start;
        for (;;) {
            done[at] = true;
            const std::size_t next = from(at);
            if (next == start) {
                items[at] = std::move(first);
                break;
            }
            items[at] = std::move(items[next]);
            at = next;
        }
    }
}

bool is_identity(const std::vector<std::size_t>& order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] != i) return false;
    }
    return true;
}

}  // namespace

void check_answer_cells(std::size_t cells, bool at_least) {
    // A grid of exactly the limit is still served.
    if (cells <= k_max_answer_cells) return;
    throw XMLAError("The answer would hold " + std::string(at_least ? "at least " : "") +
                        std::to_string(cells) + " cells; at most " +
                        std::to_string(k_max_answer_cells) + " are served",
                    "13");
}

// Each axis is handled by itself and its item list replaced once complete, while the filters of
// both axes collect in the query. Key lists are gathered per hierarchy first, because the items of
// one hierarchy need not stand side by side.
std::vector<ListedMembers> take_listed_members(mdxparse::Query& query) {
    std::vector<ListedMembers> listed;
    for (std::vector<mdxparse::Item>* axis : {&query.columns, &query.rows}) {
        // The hierarchies of the axis in order of first appearance, with their items.
        std::vector<std::pair<std::string, std::vector<const mdxparse::Item*>>> hierarchies;
        // The groups hold pointers into the axis, so the axis must not change until the new list
        // replaces it at the end of the loop.
        for (const mdxparse::Item& item : *axis) {
            if (item.is_measure) continue;
            const std::string label = item.table + "." + item.column;
            auto found = std::find_if(hierarchies.begin(), hierarchies.end(),
                                      [&](const auto& entry) { return entry.first == label; });
            if (found == hierarchies.end())
                found = hierarchies.insert(hierarchies.end(), {label, {}});
            found->second.push_back(&item);
        }
        std::vector<ListedMembers> here;
        std::vector<mdxparse::MDFilter> filters;
        std::vector<mdxparse::Item> items;
        for (const mdxparse::Item& item : *axis) {
            const std::string label = item.table + "." + item.column;
            const auto found =
                std::find_if(hierarchies.begin(), hierarchies.end(),
                             [&](const auto& entry) { return entry.first == label; });
            if (item.is_measure || found == hierarchies.end()) {
                items.push_back(item);
                continue;
            }
            const std::vector<const mdxparse::Item*>& group = found->second;
            // Compares addresses, not contents: a repeated key member is an equal item but not the
            // first one, and the whole group is written out only once.
            if (group.front() != &item) continue;  // the hierarchy stands where it first did
            ListedMembers members{.label = label, .keys = {}};
            bool children = false;
            // Gathers the group's wishes: the members 1, 2, 1 and All give the keys 1, 2 in the
            // order listed, with with_all set.
            for (const mdxparse::Item* each : group) {
                children = children || each->include_children;
                members.with_all = members.with_all || each->include_all;
                if (each->is_value && std::find(members.keys.begin(), members.keys.end(),
                                                each->level) == members.keys.end())
                    members.keys.push_back(each->level);
            }
            if (members.keys.empty() || children) {
                // No key member, or the hierarchy's members are asked for anyway: one item.
                mdxparse::Item merged = item;
                // The last item that asks for children stands for the group, or else the first
                // item. Nothing is added to `here`, so keep_listed will not narrow this hierarchy.
                for (const mdxparse::Item* each : group) {
                    if (each->include_children) merged = *each;
                }
                items.push_back(std::move(merged));
                continue;
            }
            mdxparse::Item merged;
            merged.table = item.table;
            merged.column = item.column;
            merged.include_children = true;
            merged.include_all = members.with_all;
            items.push_back(merged);
            // With the All member asked for, a filter would shrink the rollup to the listed keys.
            // The backend then answers for every member, and keep_listed removes the rows not
            // listed.
            if (!members.with_all) {
                mdxparse::MDFilter filter;
                filter.item = merged;
                filter.item.include_children = false;
                filter.values = members.keys;
                filter.mode = mdxparse::MDFilter::ELEMENT;
                filters.push_back(std::move(filter));
            }
            here.push_back(std::move(members));
        }
        // The tuples (a1, b1), (a2, b2) and the cross of a1, a2 with b1, b2 leave the same keys
        // here, though one means two cells and the other four. With a single key per hierarchy
        // both readings are the same tuple, so that case passes.
        if (here.size() > 1 && std::any_of(here.begin(), here.end(), [](const ListedMembers& m) {
                return m.keys.size() > 1;
            })) {
            std::string names;
            for (const ListedMembers& m : here) names += (names.empty() ? "" : ", ") + m.label;
            throw XMLAError(
                "Members listed by key of several hierarchies on one axis are not supported (" +
                    names + "): list the members of one hierarchy, or cross its list with levels",
                "13");
        }
        *axis = std::move(items);
        query.filters.insert(query.filters.end(), filters.begin(), filters.end());
        listed.insert(listed.end(), here.begin(), here.end());
    }
    return listed;
}

Frame keep_listed(Frame frame, const std::vector<ListedMembers>& listed) {
    if (listed.empty()) return frame;
    std::vector<bool> keep(frame.rows, true);
    std::string text;
    for (const ListedMembers& members : listed) {
        const FrameColumn& column = need(frame, members.label);
        for (std::size_t row = 0; row < frame.rows; ++row) {
            // A row must pass every listed hierarchy; once dropped it is not looked at again, so a
            // later hierarchy cannot bring it back.
            if (!keep[row]) continue;
            text.clear();
            // Keys are texts while cells have kinds, so the comparison is made on the cell's text.
            // With the keys 1 and 3 and no All, the rows 1, 2, 3, All keep 1 and 3.
            append_cell_text(text, column.cells[row]);
            const bool all = text == "All";
            keep[row] = all ? members.with_all
                            : std::find(members.keys.begin(), members.keys.end(), text) !=
                                  members.keys.end();
        }
    }
    Frame kept;
    kept.rows = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true));
    for (FrameColumn& column : frame.columns) {
        std::vector<Cell> cells;
        cells.reserve(kept.rows);
        for (std::size_t row = 0; row < frame.rows; ++row) {
            if (keep[row]) cells.push_back(std::move(column.cells[row]));
        }
        // Columns keep their order, names and kinds, even when no row is left, so parse_data still
        // finds each one it needs.
        kept.add(std::move(column.name), column.kind, std::move(cells));
    }
    return kept;
}

Grid parse_data(const mdxparse::Query& query, Frame frame) {
    debug_log("ExecuteHandler - parse_data");
    std::vector<std::string> measure_names;
    for (const mdxparse::Item& measure : query.measures) measure_names.push_back(measure.column);
    const std::vector<std::string> column_names = axis_names(query.columns);
    const std::vector<std::string> row_names = axis_names(query.rows);
    const std::size_t k = measure_names.size();
    if (k == 0) {
        // Gives the layouts a value column to work with when no measure was asked for; its cells
        // are default-made and carry no value.
        frame.add(std::string(k_no_data), ColumnKind::other, std::vector<Cell>(frame.rows));
        measure_names = {std::string(k_no_data)};
    }
    const bool debug = debug_on();
    if (debug) {
        debug_log("columns");
        debug_log(nlohmann::ordered_json(column_names));
        debug_log("rows");
        debug_log(nlohmann::ordered_json(row_names));
        debug_log(preview(frame));
    }
    if (k >= 2) {
        // Keys come from both axes, without "Measure", which melt adds itself. Melting repeats
        // each key tuple once per measure, so an axis has to carry the "Measure" level for a
        // two-axis pivot to tell the copies apart; otherwise pivot throws for duplicates.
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
        frame = melt(std::move(frame), keys, measure_names);
        measure_names = {std::string(k_value)};
        if (debug) {
            debug_log("after melt");
            debug_log(preview(frame));
        }
    }
    Grid grid;
    if (!column_names.empty() && !row_names.empty()) {
        debug_log("Common case");
        grid = pivot(frame, row_names, column_names, measure_names[0], true);
        // The level stays only for a single measure, where it names it, as in (Sales, 2023).
        // Otherwise it would read "value", though the "Measure" level names the measures already,
        // or "no_data".
        if (k != 1) {
            for (Label& label : grid.column_labels) label.erase(label.begin());
        }
    } else if (!row_names.empty()) {
        debug_log("No columns case");
        if (debug) debug_log(nlohmann::ordered_json(row_names));
        if (k >= 2) {
            // The measures are about to become the columns, so they cannot be a row level too.
            if (std::find(row_names.begin(), row_names.end(), k_measure) != row_names.end()) {
                throw util::ValueError("'Measure' is both a row level and the pivoted column");
            }
            grid = pivot(frame, row_names, {std::string(k_measure)}, std::string(k_value), false);
        } else {
            grid = rows_by(frame, row_names);
        }
    } else if (!column_names.empty()) {
        debug_log("No rows case");
        if (debug) debug_log(nlohmann::ordered_json(column_names));
        // After a melt with "Measure" on the axis, the one column left over is "value", which
        // gives a grid of a single row.
        grid = transposed(frame, column_names);
    } else {
        debug_log("only measures case");
        check_answer_cells(frame.rows * frame.columns.size());
        // With no axis to label them, rows are numbered from 0 and each frame column keeps its
        // name: one row of one measure gives a grid of one cell, labelled 0 and the measure's
        // name.
        for (std::size_t row = 0; row < frame.rows; ++row)
            grid.row_labels.push_back({Cell(static_cast<std::int64_t>(row))});
        for (const FrameColumn& column : frame.columns)
            grid.column_labels.push_back({Cell(column.name)});
        grid.cells.resize(frame.rows * frame.columns.size());
        for (std::size_t c = 0; c < frame.columns.size(); ++c) {
            for (std::size_t row = 0; row < frame.rows; ++row)
                grid.cells[row * frame.columns.size() + c] = std::move(frame.columns[c].cells[row]);
        }
    }
    if (debug) debug_log(preview(grid));
    return grid;
}

// Only labels change; a missing value among the cells stays missing. Labels that become equal are
// not merged, so the grid keeps its shape.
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
    // Both orders are taken from the labels before anything moves, and the cells are moved before
    // the labels, each with the same order, so that every cell stays under its own pair.
    const std::vector<std::size_t> row_order = sorted_order(grid.row_labels);
    const std::vector<std::size_t> column_order = sorted_order(grid.column_labels);
    if (is_identity(row_order) && is_identity(column_order)) return;
    const std::size_t width = grid.column_labels.size();
    // Turns a new place into the old one: with a width of 2, the row order 1, 0 and the column
    // order 0, 1, place 1 is row 0, column 1 and takes the cell from 1 * 2 + 1 = 3. With no
    // columns there are no cells, so the division by a zero width is not reached.
    permute(grid.cells, [&](std::size_t place) {
        return row_order[place / width] * width + column_order[place % width];
    });
    permute(grid.row_labels, [&](std::size_t index) { return row_order[index]; });
    permute(grid.column_labels, [&](std::size_t index) { return column_order[index]; });
}

std::string axe_sort_value(const Cell& value) {
    if (const std::string* text = std::get_if<std::string>(&value); text && *text == "All")
        return "All";
    // The prefix puts each other value after "All", since A sorts before N: a member "Aaa" becomes
    // "NAaa". Values compare as text, so "10" comes before "9".
    std::string key = "N";
    append_cell_text(key, value);
    return key;
}

}  // namespace vexa::xmla

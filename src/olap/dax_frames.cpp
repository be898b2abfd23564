/*
 * Reads the platform's JSON answer into typed column tables, stacks them into one and converts
 * that to a batch. dax_frames checks the shape of each result and picks one kind per column from
 * its cells. join_frames then appends the subtotal results below the most detailed one, fills the
 * gaps, and renames axis columns to "table.column". to_batch maps each kind to a storage type. The
 * kind is a promise about the values in the column, so code that changes one has to keep the other
 * in step.
 */
#include "olap/dax_frames.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include "data/column.hpp"
#include "util/error.hpp"

namespace vexa::olap {

namespace {

using Json = nlohmann::ordered_json;
using Kind = DaxFrame::Kind;

// Fills the place of a missing number: a null in a real column, or earlier rows that lack a column
// which appears in a later frame.
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

// An integer of the answer that an int64 holds; JSON's unsigned integers beyond it are none.
std::optional<std::int64_t> small_integer(const Json& cell) {
    // In this JSON library is_number_integer is also true for unsigned values, and parsed
    // non-negative numbers are stored as unsigned. A plain 5 therefore takes the second branch,
    // where it is checked against the int64 maximum.
    if (cell.is_number_integer() && !cell.is_number_unsigned()) return cell.get<std::int64_t>();
    if (cell.is_number_unsigned()) {
        const auto value = cell.get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

// How a data frame types a column built from these cells.
Kind kind_of(const std::vector<const Json*>& cells) {
    if (cells.empty()) return Kind::object;
    bool booleans = true;
    bool numbers = true;
    bool any_number = false;
    bool exact = true;  // no float and no null
    // Examples: 1, 2 is integer; 1, null and 1, 2.5 are real; true, false is boolean; true, null
    // and true, 1 are object. A column of nulls alone is object too, because any_number stays
    // false. An integer too large for int64 makes the column real.
    for (const Json* cell : cells) {
        if (cell->is_null()) {
            booleans = false;
            exact = false;
        } else if (cell->is_boolean()) {
            numbers = false;
        } else if (cell->is_number()) {
            booleans = false;
            any_number = true;
            if (!small_integer(*cell)) exact = false;
        } else {
            return Kind::object;
        }
    }
    if (booleans) return Kind::boolean;
    if (numbers && any_number) return exact ? Kind::integer : Kind::real;
    return Kind::object;
}

data::Value as_is(const Json& cell) {
    // Integers that fit are taken out first, so they become int64 whether the parser stored them
    // as signed or unsigned.
    if (const std::optional<std::int64_t> integer = small_integer(cell))
        return data::Value(*integer);
    return data::from_json(cell);
}

data::Value typed(const Json& cell, Kind kind) {
    switch (kind) {
        case Kind::integer:
            // The dereference relies on kind_of, which chooses integer only when small_integer
            // succeeded for each cell.
            return data::Value(*small_integer(cell));
        case Kind::real:
            // Null is handled first because get<double> throws on it.
            return data::Value(cell.is_null() ? k_nan : cell.get<double>());
        case Kind::boolean:
            return data::Value(cell.get<bool>());
        case Kind::object:
            return as_is(cell);
    }
    return data::Value();
}

DaxFrame frame_of(const Json& result, std::size_t index) {
    const std::string place = "result " + std::to_string(index) + " of the platform's answer";
    if (!result.is_object()) throw util::ValueError("The " + place + " is no object");
    const Json& cols = json_list(result, "cols", "the " + place);
    const Json& values = json_list(result, "values", "the " + place);
    DaxFrame frame;
    frame.rows = values.size();
    for (const Json& col : cols) {
        // For a column that is no object the iterator is set to end(), so one test covers a wrong
        // type and a missing field.
        const auto field = col.is_object() ? col.find("field") : col.end();
        if (field == col.end() || !field->is_string())
            throw util::ValueError("A column of the " + place + " has no field name");
        frame.columns.push_back({field->get<std::string>(), Kind::object, {}});
    }
    // Row lengths are checked before any cell is read, since the column loop below indexes each
    // row without a check of its own.
    for (std::size_t row = 0; row < values.size(); ++row) {
        if (!values[row].is_array() || values[row].size() != frame.columns.size()) {
            throw util::ValueError("Row " + std::to_string(row) + " of the " + place +
                                   " does not hold one value per column (" +
                                   std::to_string(frame.columns.size()) + ")");
        }
    }
    for (std::size_t at = 0; at < frame.columns.size(); ++at) {
        // Pointers into the answer avoid copying cells. All of them are needed at once, as the
        // kind depends on the whole column.
        std::vector<const Json*> cells;
        cells.reserve(values.size());
        for (const Json& row : values) cells.push_back(&row[at]);
        DaxFrame::Column& column = frame.columns[at];
        column.kind = kind_of(cells);
        column.values.reserve(cells.size());
        for (const Json* cell : cells) column.values.push_back(typed(*cell, column.kind));
    }
    return frame;
}

DaxFrame::Column filled(std::string name, std::size_t rows, data::Value value, Kind kind) {
    return {std::move(name), kind, std::vector<data::Value>(rows, value)};
}

DaxFrame::Column all_column(std::string name, std::size_t rows) {
    return filled(std::move(name), rows, data::Value("All"), Kind::object);
}

void to_real(DaxFrame::Column& column) {
    for (data::Value& value : column.values) {
        // Values that are already doubles are left alone, so this also works on a column that is
        // real before the call.
        if (const std::int64_t* integer = value.get_if<std::int64_t>())
            value = data::Value(static_cast<double>(*integer));
    }
    column.kind = Kind::real;
}

// Appends `below`'s values to `column`, typed as a data frame's concatenation types them; a
// column without rows does not weigh in.
void append_column(DaxFrame::Column& column, std::size_t rows, DaxFrame::Column below) {
    // `rows` is the height of the joined table before this append. An empty column on either side
    // has no say in the kind. Integers 1, 2 above a real 0.5 become 1.0, 2.0, 0.5; any other mix
    // of kinds becomes object and its values keep their own types.
    if (below.values.empty()) return;
    if (rows == 0) {
        column.kind = below.kind;
    } else if (column.kind != below.kind) {
        const bool numbers = (column.kind == Kind::integer || column.kind == Kind::real) &&
                             (below.kind == Kind::integer || below.kind == Kind::real);
        if (numbers) {
            to_real(column);
            to_real(below);
        } else {
            column.kind = Kind::object;
        }
    }
    column.values.insert(column.values.end(), std::make_move_iterator(below.values.begin()),
                         std::make_move_iterator(below.values.end()));
}

DaxFrame::Column* find_column(DaxFrame& frame, const std::string& name) {
    for (DaxFrame::Column& column : frame.columns) {
        if (column.name == name) return &column;
    }
    return nullptr;
}

void append_frame(DaxFrame& result, DaxFrame frame) {
    // A column missing from a subtotal frame was summed over, so its rows say "All". An integer
    // column 2020, 2021 followed by such a row becomes 2020, 2021, "All" and turns into object.
    for (const DaxFrame::Column& column : result.columns) {
        if (!frame.find(column.name)) frame.columns.push_back(all_column(column.name, frame.rows));
    }
    for (DaxFrame::Column& column : frame.columns) {
        DaxFrame::Column* target = find_column(result, column.name);
        // The opposite gap, a column seen first in this frame, is padded with NaN for the rows
        // above. The target is fetched again after push_back, which may move the columns.
        if (!target) {
            result.columns.push_back(
                filled(column.name, result.rows, data::Value(k_nan), Kind::real));
            target = &result.columns.back();
        }
        append_column(*target, result.rows, std::move(column));
    }
    // Raised only after the loop, because the padding and append_column both need the height from
    // before this frame.
    result.rows += frame.rows;
}

// Lists the items of both axes, columns before rows and without measures. The pointers lead into
// `mdx_query`, which must outlive the result.
std::vector<const mdxparse::Item*> axis_items(const mdxparse::Query& mdx_query) {
    std::vector<const mdxparse::Item*> items;
    for (const auto* axis : {&mdx_query.columns, &mdx_query.rows}) {
        for (const mdxparse::Item& item : *axis) {
            if (!item.is_measure) items.push_back(&item);
        }
    }
    return items;
}

}  // namespace

const Json& json_list(const Json& object, const char* name, const std::string& place) {
    // Static, so that the returned reference stays valid when the list is absent. A missing list
    // and a null one both count as empty, while any other type is an error.
    static const Json empty = Json::array();
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return empty;
    if (!found->is_array())
        throw util::ValueError("The " + std::string(name) + " of " + place + " is no list");
    return *found;
}

// The pointer is valid only until `columns` is changed; with repeated names the first match is
// returned.
const DaxFrame::Column* DaxFrame::find(const std::string& name) const {
    for (const Column& column : columns) {
        if (column.name == name) return &column;
    }
    return nullptr;
}

std::vector<DaxFrame> dax_frames(const Json& answer) {
    if (!answer.is_object()) throw util::ValueError("The platform's answer is no object");
    const Json& results = json_list(answer, "results", "the platform's answer");
    std::vector<DaxFrame> frames;
    frames.reserve(results.size());
    // The frames keep the order of the results, which is the order of the statements in the query
    // text.
    for (std::size_t index = 0; index < results.size(); ++index)
        frames.push_back(frame_of(results[index], index));
    return frames;
}

DaxFrame join_frames(std::vector<DaxFrame> frames, const mdxparse::Query& mdx_query) {
    if (frames.empty()) throw std::invalid_argument("join_frames needs a frame");
    // The first frame sets the column order of the joined table and is the base the others are
    // matched to, so the most detailed result must come first.
    DaxFrame result = std::move(frames.front());
    for (std::size_t at = 1; at < frames.size(); ++at) append_frame(result, std::move(frames[at]));

    const std::vector<const mdxparse::Item*> items = axis_items(mdx_query);
    std::map<std::string, std::string> renames;
    // Renaming waits until the frames are joined, because they are matched by the field names of
    // the answer.
    for (const mdxparse::Item* item : items)
        renames.insert_or_assign(item->column, item->table + "." + item->column);
    for (DaxFrame::Column& column : result.columns) {
        if (const auto found = renames.find(column.name); found != renames.end())
            column.name = found->second;
    }
    for (const mdxparse::Item* item : items) {
        // Items that do not show their members are left out of the DAX statements, so their column
        // is made here with "All" in each row. It replaces a column of that name if one exists and
        // is appended otherwise.
        if (item->include_children) continue;
        const std::string name = item->table + "." + item->column;
        DaxFrame::Column all = all_column(name, result.rows);
        if (DaxFrame::Column* present = find_column(result, name)) {
            *present = std::move(all);
        } else {
            result.columns.push_back(std::move(all));
        }
    }
    return result;
}

data::Batch to_batch(const DaxFrame& frame) {
    std::vector<std::string> names;
    std::vector<data::Column> columns;
    for (const DaxFrame::Column& source : frame.columns) {
        names.push_back(source.name);
        // An object column that holds only texts and nulls is stored as string. One without rows
        // passes this test too and becomes string as well.
        bool texts = true;
        for (const data::Value& value : source.values)
            texts = texts && (value.is_null() || value.get_if<std::string>());
        data::TypeId id = data::TypeId::object;
        if (source.kind == Kind::integer) id = data::TypeId::int64;
        if (source.kind == Kind::real) id = data::TypeId::float64;
        if (source.kind == Kind::boolean) id = data::TypeId::boolean;
        if (source.kind == Kind::object && texts) id = data::TypeId::string;
        data::Column column(data::make_type(id));
        column.reserve(source.values.size());
        for (const data::Value& value : source.values) {
            // The dereferences below rely on the kind: an integer column holds only int64 values,
            // a real one only doubles with NaN for gaps, and a boolean one only bools. Nulls can
            // reach just the string and object cases.
            switch (id) {
                case data::TypeId::int64:
                    column.append(*value.get_if<std::int64_t>());
                    break;
                case data::TypeId::float64:
                    column.append(*value.get_if<double>());
                    break;
                case data::TypeId::boolean:
                    column.append(static_cast<std::uint8_t>(*value.get_if<bool>()));
                    break;
                case data::TypeId::string:
                    if (value.is_null()) {
                        column.append_null();
                    } else {
                        column.append_text(*value.get_if<std::string>());
                    }
                    break;
                default:
                    column.append_value(value);
                    break;
            }
        }
        columns.push_back(std::move(column));
    }
    return data::Batch::make(names, std::move(columns));
}

}  // namespace vexa::olap

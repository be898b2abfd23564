// Previews of sources that show their rows before they are loaded: the previewable tables and
// the typed preview of one of them.
#include <algorithm>
#include <map>

#include "core/connection.hpp"
#include "logger_conf.hpp"
#include "util/text_forms.hpp"

namespace vexa::core {

namespace {

// The input schema by column position, in the order positions were first given.
using InputSchema = std::vector<std::pair<std::int64_t, models::SchemaItemIn>>;

// Searches by the position stored beside each item, not by the item's own index; the two differ
// when the reader has already applied the schema. The pointer points into the input vector, so it
// holds only while that vector is unchanged. Null means the schema has no entry for the position.
const models::SchemaItemIn* find_input(const InputSchema& input, std::int64_t position) {
    for (const auto& [index, item] : input) {
        if (index == position) return &item;
    }
    return nullptr;
}

// Renders the schema for the debug log. The number before each colon is the position that
// find_input matches; the index inside the parentheses is the one the entry itself gave.
std::string input_schema_text(const InputSchema& input) {
    std::string out = "{";
    for (const auto& [index, item] : input) {
        if (out.size() > 1) out += ", ";
        out += std::to_string(index) + ": SchemaItemIn(index=" + std::to_string(item.index) +
               ", name=" + util::py_repr(item.name) +
               ", dtype=" + util::py_repr(util::enum_text(item.dtype)) + ")";
    }
    return out + "}";
}

// A load-schema entry as the preview applies it: a column whose dtype is none of the supported
// names (or missing) is read as text, as loading reads it.
models::SchemaItemIn input_item(nlohmann::ordered_json entry) {
    // Only an object can have its dtype replaced; an entry of another JSON type goes to from_json
    // as it stands.
    if (entry.is_object()) {
        const auto dtype = entry.find("dtype");
        const bool known =
            dtype != entry.end() && dtype->is_string() &&
            std::ranges::find(models::dtypes_supported, dtype->get_ref<const std::string&>()) !=
                models::dtypes_supported.end();
        if (!known) entry["dtype"] = "string";
    }
    return util::from_json<models::SchemaItemIn>(entry);
}

// The output schema by column position, in insertion order.
class OutputSchema {
  public:
    // Setting a position again replaces the whole column, counts included, but keeps its place in
    // the order. The slot recorded for a new position is the vector's size before the push, which
    // is where the column then lands.
    void set(PreviewColumn column) {
        auto [it, added] = positions_.try_emplace(column.index, columns_.size());
        if (added) {
            columns_.push_back(std::move(column));
        } else {
            columns_[it->second] = std::move(column);
        }
    }
    // The pointer is good only until the next call of set, since a push may move the columns in
    // memory.
    PreviewColumn* find(std::int64_t position) {
        auto it = positions_.find(position);
        return it == positions_.end() ? nullptr : &columns_[it->second];
    }
    // Empties the columns but leaves the position map behind, so the object must not be used after
    // this call.
    std::vector<PreviewColumn> take() { return std::move(columns_); }

  private:
    // Maps a column position to its slot in columns_.
    std::map<std::int64_t, std::size_t> positions_;
    std::vector<PreviewColumn> columns_;
};

// Types are appended as they first appear in the column, and most_common relies on that order to
// settle ties.
void count_type(PreviewColumn& column, models::DType type) {
    for (auto& [seen, count] : column.dtypes_detected) {
        if (seen == type) {
            ++count;
            return;
        }
    }
    column.dtypes_detected.emplace_back(type, 1);
}

// The strict comparison lets the type seen first win a tie: detected types A, B, B, A count two
// each and give A. A column without counts, because it had no data cells or only null ones, stays
// null_.
models::DType most_common(const PreviewColumn& column) {
    models::DType chosen = models::DType::null_;
    std::int64_t best = 0;
    for (const auto& [type, count] : column.dtypes_detected) {
        if (count > best) {
            chosen = type;
            best = count;
        }
    }
    return chosen;
}

}  // namespace

// With this empty answer get_tables_preview lists nothing and get_preview_data throws its 404 for
// every table name.
std::vector<NavItem> Connection::get_preview_nav() { return {}; }

Rows Connection::get_fields_preview(std::string_view) { return {}; }

// Without rows there is no header row, so the preview comes out with neither columns nor data,
// even under an imposed schema.
Rows Connection::get_raw_preview(const NavItem&, std::int64_t) { return {}; }

std::vector<std::string> Connection::get_tables_preview() {
    debug_log("get_tables_preview");
    std::vector<std::string> tables;
    for (const NavItem& item : get_preview_nav()) {
        auto table = item.find("table");
        // An item without a table name still gets an entry, so the answer is as long as the
        // navigation list and in its order.
        tables.push_back(table == item.end() ? "error" : util::py_str(table->second));
    }
    return tables;
}

// Picks the navigation item by table name, settles the header row and the schema to impose, then
// reads the raw rows in a single pass. Rows before the header row are dropped, the header row
// creates the columns, and later rows fill the data and the per-column counts.
PreviewData Connection::get_preview_data(std::string_view table_name, bool use_params,
                                         bool use_schema, std::int64_t size) {
    return log_params(
        "Connection.get_preview_data",
        [&]() -> PreviewData {
            debug_log("get_preview_data: " + std::string(table_name));
            std::optional<NavItem> selected;
            for (NavItem& item : get_preview_nav()) {
                auto table = item.find("table");
                // The type is checked first because get_ref throws on a value that is not a
                // string. The first item with a matching name wins.
                if (table != item.end() && table->second.is_string() &&
                    table->second.get_ref<const std::string&>() == table_name) {
                    selected = std::move(item);
                    break;
                }
            }
            if (!selected) {
                error_log("Nav item not found");
                throw util::HttpError(404, "Nav item not found");
            }
            std::optional<std::string> file_path;
            if (auto file = selected->find("file");
                file != selected->end() && file->second.is_string()) {
                file_path = file->second.get<std::string>();
            }
            // Runs before the options are read and the rows are fetched, so that what it loads for
            // this table can count in both.
            if (use_params) load_settings(table_name, file_path);

            // An engine whose reader already applied the header row and the load schema answers
            // its header first and one column per schema entry, in the schema's order.
            const bool applied = raw_preview_applies_options();
            // Stays 0 when the reader has applied the options, since its header already comes
            // first; skipping by the option again would drop data rows.
            std::int64_t header_row = 0;
            InputSchema input;
            bool imposed = use_schema;
            if (use_params) {
                const util::JsonObject& options = custom_options();
                if (auto header = options.find("header_row");
                    !applied && header != options.end() && header->second.is_number_integer()) {
                    header_row = header->second.get<std::int64_t>();
                }
                if (imposed) {
                    auto schema = options.find("schema");
                    if (schema != options.end() && schema->second.is_array()) {
                        for (const auto& entry : schema->second) {
                            models::SchemaItemIn item = input_item(entry);
                            if (applied) {
                                // Here the key is the entry's place in the list: entries with
                                // indexes 4 and 2 get positions 0 and 1, matching the columns the
                                // reader answers.
                                const auto position = static_cast<std::int64_t>(input.size());
                                input.emplace_back(position, std::move(item));
                                continue;
                            }
                            auto it = std::find_if(input.begin(), input.end(), [&](const auto& p) {
                                return p.first == item.index;
                            });
                            if (it == input.end()) {
                                input.emplace_back(item.index, std::move(item));
                            } else {
                                // A later entry for the same index replaces the earlier one, in
                                // the earlier one's place.
                                it->second = std::move(item);
                            }
                        }
                    }
                    if (input.empty()) {
                        // Falls back to detected types. An imposed schema without entries would
                        // match no position and so drop every column.
                        imposed = false;
                        debug_log("Empty input schema");
                    } else {
                        debug_log("Using schema: " + input_schema_text(input));
                    }
                }
            }

            const Rows rows = get_raw_preview(*selected, size);
            OutputSchema schema;
            PreviewData preview;
            std::int64_t row_pos = 0;
            for (const auto& row : rows) {
                // With header_row 2, rows 0 and 1 are dropped, row 2 names the columns and data
                // begins at row 3.
                if (row_pos < header_row) {
                    ++row_pos;
                    continue;
                }
                const bool is_header = row_pos == header_row;
                std::vector<data::Value> out_row;
                std::int64_t col = 0;
                for (const data::Value& cell : row) {
                    const models::SchemaItemIn* wanted = imposed ? find_input(input, col) : nullptr;
                    if (is_header) {
                        // The schema's name and dtype are used and the header cell's own text is
                        // ignored. Columns follow the order of the row: entries for positions 2
                        // and 0 give column 0, then column 2.
                        if (wanted) {
                            schema.set({.name = data::Value(wanted->name),
                                        .index = col,
                                        .dtypes_detected = {},
                                        .dtype = wanted->dtype,
                                        .nulls = 0,
                                        .imposed = true});
                        } else if (!imposed) {
                            PreviewColumn column;
                            column.name = cell;
                            column.index = col;
                            schema.set(std::move(column));
                        }
                    } else if (imposed) {
                        // Cells at positions without an entry are left out, as their columns were,
                        // which keeps the data in step with the columns.
                        if (wanted) {
                            // Positions the header did not reach have no column to count in.
                            PreviewColumn* column = schema.find(col);
                            // A cell whose detected type differs from the imposed one is replaced
                            // by an empty value and counted as a null. One matching cell, one of
                            // another type and one null give a null count of 2. Detected types are
                            // not counted here.
                            if (!cell.is_null() && models::preview_dtype(cell) == wanted->dtype) {
                                out_row.push_back(cell);
                            } else {
                                out_row.emplace_back();
                                if (column) ++column->nulls;
                            }
                        }
                    } else {
                        // A row longer than the header keeps its extra cells in the data, though
                        // no column counts them.
                        out_row.push_back(cell);
                        if (PreviewColumn* column = schema.find(col)) {
                            if (cell.is_null()) {
                                ++column->nulls;
                            } else {
                                count_type(*column, models::preview_dtype(cell));
                            }
                        }
                    }
                    // Advances for left-out cells too, so it stays the position in the source row.
                    ++col;
                }
                if (!is_header) preview.data.push_back(std::move(out_row));
                ++row_pos;
            }
            preview.schema = schema.take();
            // Can only be settled once all rows are counted; imposed columns keep the dtype of
            // their schema entry.
            if (!imposed) {
                for (PreviewColumn& column : preview.schema) column.dtype = most_common(column);
            }
            debug_log("done reading rows");
            return preview;
        },
        *this, table_name, use_params, use_schema, size);
}

void write_json(util::JsonWriter& out, const PreviewData& preview) {
    out.begin_object();
    out.key("schema").begin_array();
    for (const PreviewColumn& column : preview.schema) {
        out.begin_object();
        out.key("name");
        data::write_json(out, column.name);
        out.key("index").integer(column.index);
        out.key("dtypes_detected").begin_object();
        for (const auto& [type, count] : column.dtypes_detected) {
            out.key(util::enum_text(type)).integer(count);
        }
        out.end_object();
        // The dtype is written once per column: before the null count for an imposed column, after
        // it for a detected one.
        if (column.imposed) out.key("dtype").string(util::enum_text(column.dtype));
        out.key("nulls").integer(column.nulls);
        if (!column.imposed) out.key("dtype").string(util::enum_text(column.dtype));
        out.end_object();
    }
    out.end_array();
    out.key("data").begin_array();
    for (const auto& row : preview.data) {
        out.begin_array();
        for (const data::Value& cell : row) data::write_json(out, cell);
        out.end_array();
    }
    out.end_array();
    out.end_object();
}

}  // namespace vexa::core

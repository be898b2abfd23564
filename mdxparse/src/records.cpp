// Keys and text forms of the parsed records. The text forms are read by people and by tests
// that compare them byte for byte, so every blank and line break below is part of the contract.

#include "mdxparse/records.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace mdxparse {
namespace {

constexpr std::array<std::string_view, 4> k_type_names = {"NOT_PARSED", "DATA_QUERY", "CHILD_COUNT",
                                                          "DRILLTHROUGH"};

std::string_view flag(bool value) { return value ? "1" : "0"; }

// Joins texts with a separator, leaving out empty entries altogether.
std::string join(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    bool first = true;
    for (const std::string& text : texts) {
        if (text.empty()) {
            continue;
        }
        if (!first) {
            out += separator;
        }
        out += text;
        first = false;
    }
    return out;
}

template <typename Record>
std::string join_forms(const std::vector<Record>& records) {
    std::vector<std::string> forms;
    forms.reserve(records.size());
    for (const Record& record : records) {
        forms.push_back(record.to_string());
    }
    return join(forms, "\n");
}

}  // namespace

std::string Item::key(bool short_form) const {
    std::string out = table + "." + column;
    if (!short_form && is_value) {
        out += "&";
        out += level;
    }
    return out;
}

std::string Item::to_string() const {
    std::string out = "  table = " + table + ", column = " + column + ", level = " + level;
    out += "\n    is_measure=";
    out += flag(is_measure);
    out += ", is_value=";
    out += flag(is_value);
    out += ", include_all=";
    out += flag(include_all);
    out += ", include_children=";
    out += flag(include_children);
    return out;
}

std::string MDFilter::to_string() const {
    std::string out = "  key = " + item.key() + ", exclude = ";
    out += flag(exclude);
    out += "\n    mode: " + std::to_string(static_cast<std::int32_t>(mode)) + "  operator: " + op;
    out += "\n    values=" + join(values, ",");
    return out;
}

std::string Query::to_string() const {
    const auto type_value = static_cast<std::int32_t>(query_type);
    // A value assigned from outside the enumeration has no name to show.
    const std::string_view type_name =
        type_value >= 0 && static_cast<std::size_t>(type_value) < k_type_names.size()
            ? k_type_names[static_cast<std::size_t>(type_value)]
            : std::string_view{};

    std::string out = "parsed: ";
    out += parsed_ok ? "true" : "false";
    out += "\nquery type: " + std::to_string(type_value) + " ";
    out += type_name;
    out += "\ncolumns:\n" + join_forms(columns);
    out += "\nrows:\n" + join_forms(rows);
    out += "\nmeasures:\n" + join_forms(measures);
    out += "\n\nfilters:\n" + join_forms(filters);
    out += "\n\ncol dim props:\n" + join(col_dim_properties, "\n");
    out += "\n\nrow dim props:\n" + join(row_dim_properties, "\n");
    out += "\n\ncurrent set:\n" + join(current_set_, ", ");
    out += "\ncurrent item:\n" + current_item_.to_string();
    out += "\ncell property:\n" + join(cell_property, ", ");
    out += "\nstructure:\n" + join_forms(structs);
    out += "\n\nlimit: " + std::to_string(limit) + "\n\n";
    return out;
}

}  // namespace mdxparse

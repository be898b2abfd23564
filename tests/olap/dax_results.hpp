#pragma once
// Results of the Visiology formula engine as its answers carry them, for the tests that feed
// them to the backend: the column names of `cols` and the rows of `values`.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vexa::test {

//! A row of cells (a braced list of a text and a number would read as a JSON object).
template <class... Cells>
nlohmann::ordered_json row(Cells... cells) {
    return nlohmann::ordered_json::array({nlohmann::ordered_json(cells)...});
}

//! One result: `fields` as its columns, `rows` as its values.
inline nlohmann::ordered_json result(const std::vector<std::string>& fields,
                                     std::vector<nlohmann::ordered_json> rows) {
    nlohmann::ordered_json cols = nlohmann::ordered_json::array();
    for (const std::string& field : fields) cols.push_back({{"field", field}});
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (nlohmann::ordered_json& cells : rows) values.push_back(std::move(cells));
    return {{"cols", cols}, {"values", values}};
}

}  // namespace vexa::test

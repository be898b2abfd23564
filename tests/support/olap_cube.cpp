/*
 * Turns plain lists of optional values into a typed batch: test_batch chooses the column type by
 * the variant's alternative, and column_of fills the column with one append per element, so row
 * positions are kept.
 */
#include "support/olap_cube.hpp"

#include "data/column.hpp"

namespace vexa::test {

namespace {

// Missing values go to append_null here, so `append` sees only real ones and just hides that
// strings need append_text.
template <class T, class Append>
data::Column column_of(data::TypeId type, const std::vector<std::optional<T>>& values,
                       Append append) {
    data::Column column(data::make_type(type));
    for (const std::optional<T>& value : values) {
        if (value) {
            append(column, *value);
        } else {
            column.append_null();
        }
    }
    return column;
}

}  // namespace

data::Batch test_batch(std::vector<TestColumn> columns) {
    std::vector<std::string> names;
    std::vector<data::Column> built;
    for (const TestColumn& column : columns) {
        names.push_back(column.name);
        // Alternatives are told apart by position, so their order in TestColumn::values fixes the
        // type: 0 string, 1 int64, else float64.
        if (const auto* texts = std::get_if<0>(&column.values)) {
            built.push_back(
                column_of(data::TypeId::string, *texts,
                          [](data::Column& c, const std::string& v) { c.append_text(v); }));
        } else if (const auto* ints = std::get_if<1>(&column.values)) {
            built.push_back(column_of(data::TypeId::int64, *ints,
                                      [](data::Column& c, std::int64_t v) { c.append(v); }));
        } else {
            built.push_back(column_of(data::TypeId::float64, std::get<2>(column.values),
                                      [](data::Column& c, double v) { c.append(v); }));
        }
    }
    return data::Batch::make(names, std::move(built));
}

}  // namespace vexa::test

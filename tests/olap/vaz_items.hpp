#pragma once
// What the tests of the local backend build their statements and models from: parsed MDX items
// and filters as the parser makes them, and measures written into the state database.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mdxparse/records.hpp"
#include "models/measure_store.hpp"

namespace vexa::olap::test_items {

//! The item of `table`.`column`, with its members unless `children` is false.
inline mdxparse::Item dim(const std::string& table, const std::string& column,
                          bool children = true) {
    mdxparse::Item item;
    item.table = table;
    item.column = column;
    item.include_children = children;
    return item;
}

//! The item of the measure `name`.
inline mdxparse::Item measure_item(const std::string& name) {
    mdxparse::Item item;
    item.table = "Measures";
    item.column = name;
    return item;
}

//! An ELEMENT filter on `item` keeping (or, with `exclude`, leaving out) `values`.
inline mdxparse::MDFilter element(mdxparse::Item item, std::vector<std::string> values,
                                  bool exclude = false) {
    mdxparse::MDFilter filter;
    filter.item = std::move(item);
    filter.values = std::move(values);
    filter.exclude = exclude;
    filter.mode = mdxparse::MDFilter::ELEMENT;
    return filter;
}

//! A measure of the model `model_id` (key "m-" + name) with its expression and its sources'
//! JSON text.
inline void add_measure(std::int64_t model_id, const std::string& name,
                        const std::string& expression, const std::string& sources) {
    (void)models::measure_store::add({{"measure_key", "m-" + name},
                                      {"model_id", model_id},
                                      {"name", name},
                                      {"description", nullptr},
                                      {"expression", expression},
                                      {"sources", sources}});
}

}  // namespace vexa::olap::test_items

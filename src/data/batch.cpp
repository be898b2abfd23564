/*
 * Joins finished columns and their schema into one batch, refusing a set whose count, lengths or
 * types disagree, so that one schema and one row count hold for the whole batch.
 */
#include "data/batch.hpp"

#include <stdexcept>

namespace vexa::data {

Batch::Batch(SchemaPtr schema, std::vector<Column> columns)
    : schema_(std::move(schema)), columns_(std::move(columns)) {
    if (!schema_ || schema_->size() != columns_.size()) {
        throw std::invalid_argument("a batch needs one column per field of its schema");
    }
    // The first column sets the length the others must match; a batch without columns has 0 rows.
    rows_ = columns_.empty() ? 0 : columns_.front().size();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].size() != rows_) {
            throw std::invalid_argument("the columns of a batch differ in length");
        }
        if (columns_[i].type() != (*schema_)[i].type) {
            throw std::invalid_argument("column " + (*schema_)[i].name +
                                        " does not have the type of its field");
        }
    }
}

Batch Batch::make(const std::vector<std::string>& names, std::vector<Column> columns) {
    if (names.size() != columns.size()) {
        throw std::invalid_argument("a batch needs one name per column");
    }
    auto schema = std::make_shared<Schema>();
    schema->reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The types are read here because the return below moves the columns away.
        schema->push_back(Field{names[i], columns[i].type()});
    }
    return Batch(std::move(schema), std::move(columns));
}

}  // namespace vexa::data

#pragma once
// A batch: the rows of one piece of a result, as one Column per field of its schema. The unit in
// which results travel from engines to their consumers (data/batch_stream.hpp).
//
// A Batch is movable and immutable once made; several threads may read it at once.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "data/column.hpp"
#include "data/types.hpp"

namespace vexa::data {

//! The columns of a result: names and types, in column order.
using Schema = std::vector<Field>;
using SchemaPtr = std::shared_ptr<const Schema>;

//! The rows a record-batch stream puts in one batch (an engine's batch_size).
inline constexpr std::size_t k_batch_rows = 100'000;

class Batch {
  public:
    //! A batch of `columns`, which must have the types of `schema`'s fields and one length.
    //! Throws std::invalid_argument otherwise.
    Batch(SchemaPtr schema, std::vector<Column> columns);
    //! A batch named by `names`, whose types are those of the columns.
    static Batch make(const std::vector<std::string>& names, std::vector<Column> columns);

    Batch(Batch&&) noexcept = default;
    Batch& operator=(Batch&&) noexcept = default;

    const Schema& schema() const { return *schema_; }
    const SchemaPtr& schema_ptr() const { return schema_; }
    std::size_t num_rows() const { return rows_; }
    std::size_t num_columns() const { return columns_.size(); }
    const Column& column(std::size_t index) const { return columns_[index]; }
    const std::vector<Column>& columns() const { return columns_; }

  private:
    SchemaPtr schema_;
    std::vector<Column> columns_;
    std::size_t rows_ = 0;
};

}  // namespace vexa::data

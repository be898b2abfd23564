#pragma once
// Small helpers shared by the result model's tests.

#include <string>
#include <string_view>
#include <vector>

#include "data/batch.hpp"
#include "data/duck_stream.hpp"
#include "data/rows.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "util/json_writer.hpp"

namespace vexa::data::test {

//! The rows of `batch` as the streamed answer writes them ("[1,\"a\"],[2,\"b\"]").
inline std::string rows_json(const Batch& batch, Flavour flavour, Road road = Road::rows) {
    util::JsonWriter out;
    RowPlan(batch, flavour, road).write_json(out, 0, batch.num_rows());
    return std::string(out.view());
}

//! A connection to a new private in-memory database with its time zone at UTC.
inline duck::Connection memory_connection() {
    duck::Connection connection(duck::open_database(":memory:"));
    connection.execute("SET TimeZone = 'UTC'");
    return connection;
}

//! Every batch of `sql`'s result, read as a record-batch stream of `batch_rows` rows.
inline std::vector<Batch> query_batches(duck::Connection& connection, std::string_view sql,
                                        std::size_t batch_rows = k_batch_rows) {
    DuckStream stream(connection.stream(sql), batch_rows);
    return read_all(stream);
}

//! The one batch of a small result.
inline Batch query_batch(duck::Connection& connection, std::string_view sql) {
    std::vector<Batch> batches = query_batches(connection, sql);
    if (batches.size() != 1) throw std::runtime_error("expected one batch");
    return std::move(batches.front());
}

}  // namespace vexa::data::test

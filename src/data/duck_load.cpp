#include "data/duck_load.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "data/duck_chunks.hpp"
#include "data/duck_stream.hpp"
#include "data/error.hpp"
#include "duck/appender.hpp"
#include "duck/database.hpp"
#include "sql/quoting.hpp"

namespace vexa::data {

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Names that repeat, letter case aside, get "_1", "_2"..., as DuckDB names the columns of a
// CREATE TABLE ... AS SELECT: a, a, A become a, a_1, A_2.
std::vector<std::string> deduplicate(std::vector<std::string> names) {
    std::unordered_map<std::string, std::size_t> seen;
    for (std::string& name : names) {
        const std::string lower = ascii_lower(name);
        auto found = seen.find(lower);
        if (found == seen.end()) {
            seen[lower] = 1;
            continue;
        }
        std::string renamed = name + "_" + std::to_string(found->second);
        while (seen.count(ascii_lower(renamed)) != 0) {
            renamed = name + "_" + std::to_string(++seen[lower]);
        }
        seen[ascii_lower(renamed)] = 1;
        name = std::move(renamed);
    }
    return names;
}

void create_table(duck::Connection& target, std::string_view table,
                  const std::vector<std::string>& given_names,
                  const std::vector<duck::LogicalType>& types) {
    if (given_names.empty()) {
        throw DataError("a result without columns cannot be loaded into a table");
    }
    const std::vector<std::string> names = deduplicate(given_names);
    std::string sql =
        "CREATE OR REPLACE TABLE " + sql::quote_identifier(sql::Dialect::duckdb, table);
    sql += " (";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) sql += ", ";
        sql += sql::quote_identifier(sql::Dialect::duckdb, names[i]);
        sql += ' ';
        sql += type_sql(types[i]);
    }
    sql += ")";
    target.execute(sql);
}

std::vector<std::string> names_of(const Schema& schema) {
    std::vector<std::string> names;
    names.reserve(schema.size());
    for (const Field& field : schema) names.push_back(field.name);
    return names;
}

std::size_t load_chunks(duck::Connection& target, std::string_view table, DuckStream& stream) {
    create_table(target, table, names_of(stream.schema()), stream.duck_types());
    duck::Appender appender(target, table);
    std::size_t rows = 0;
    while (duck::DataChunk chunk = stream.next_chunk()) {
        rows += chunk.size();
        appender.append_chunk(chunk);
    }
    appender.close();
    return rows;
}

std::size_t load_batches(duck::Connection& target, std::string_view table, BatchStream& stream) {
    const Schema& schema = stream.schema();
    std::vector<duck::LogicalType> table_types;
    table_types.reserve(schema.size());
    for (const Field& field : schema) table_types.push_back(table_type_of(field.type));
    create_table(target, table, names_of(schema), table_types);

    duck::Appender appender(target, table);
    std::size_t rows = 0;
    std::vector<DataType> chunk_types;  // the types `chunk` was made for
    duck::DataChunk chunk;
    while (std::optional<Batch> batch = stream.next()) {
        std::vector<DataType> types;
        for (const Column& column : batch->columns()) types.push_back(column.type());
        if (!chunk || types != chunk_types) {
            std::vector<duck::LogicalType> logical;
            for (const DataType& type : types) logical.push_back(duck_type_of(type));
            chunk = duck::DataChunk(logical);
            chunk_types = std::move(types);
        }
        const std::size_t capacity = duck::DataChunk::capacity();
        for (std::size_t begin = 0; begin < batch->num_rows(); begin += capacity) {
            const std::size_t count = std::min(capacity, batch->num_rows() - begin);
            write_chunk(*batch, begin, count, chunk);
            appender.append_chunk(chunk);
        }
        rows += batch->num_rows();
    }
    appender.close();
    return rows;
}

}  // namespace

std::size_t load_table(duck::Connection& target, std::string_view table, BatchStream& stream) {
    if (auto* duck_stream = dynamic_cast<DuckStream*>(&stream)) {
        return load_chunks(target, table, *duck_stream);
    }
    return load_batches(target, table, stream);
}

void write_parquet(BatchStream& stream, const std::string& path) {
    duck::Connection connection(duck::open_database(":memory:"));
    load_table(connection, "result", stream);
    connection.execute("COPY \"result\" TO " + sql::string_literal(sql::Dialect::duckdb, path) +
                       " (FORMAT parquet)");
}

}  // namespace vexa::data

#include "data/duck_load.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>
#include <vector>

#include "data/duck_chunks.hpp"
#include "data/duck_stream.hpp"
#include "data/error.hpp"
#include "duck/appender.hpp"
#include "duck/database.hpp"
#include "duck/error.hpp"
#include "duck/table_function.hpp"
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

// The DuckDB types in which a Parquet file holds columns of `types`.
std::vector<duck::LogicalType> file_types(const std::vector<DataType>& types) {
    std::vector<duck::LogicalType> out;
    out.reserve(types.size());
    for (const DataType& type : types) out.push_back(table_type_of(type));
    return out;
}

// The name under which a Parquet export reads its stream, on its own private connection.
constexpr std::string_view k_rows_function = "vexa_result_rows";

// Brings the batches whose column types differ from the file's (a later frame of a frame stream)
// to the file's types, with DuckDB's casts as an appender applies them, through a scratch table
// of the private database. A value that does not cast fails with DuckDB's message.
class Caster {
  public:
    Caster(const std::shared_ptr<duck::Database>& database,
           const std::vector<duck::LogicalType>& types)
        : connection_(database) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
        create_table(connection_, k_scratch, names, types);
    }

    std::vector<Batch> cast(const Batch& batch) {
        {
            duck::Appender appender(connection_, k_scratch);
            std::vector<duck::LogicalType> logical;
            for (const Column& column : batch.columns()) {
                logical.push_back(duck_type_of(column.type()));
            }
            duck::DataChunk chunk(logical);
            const std::size_t capacity = duck::DataChunk::capacity();
            for (std::size_t begin = 0; begin < batch.num_rows(); begin += capacity) {
                write_chunk(batch, begin, std::min(capacity, batch.num_rows() - begin), chunk);
                appender.append_chunk(chunk);
            }
            appender.close();
        }
        DuckStream cast_rows(connection_.query("SELECT * FROM " + std::string(k_scratch)));
        std::vector<Batch> out = read_all(cast_rows);
        connection_.execute("DELETE FROM " + std::string(k_scratch));
        return out;
    }

  private:
    static constexpr std::string_view k_scratch = "vexa_cast_rows";
    duck::Connection connection_;
};

// The chunks of a DuckDB result handed on as DuckDB made them: the output shares their data.
class ResultChunks final : public duck::ChunkSource {
  public:
    explicit ResultChunks(DuckStream& stream) : stream_(stream) {}

    void fill(duck::DataChunk& chunk) override {
        const duck::DataChunk next = stream_.next_chunk();
        if (!next) {
            chunk.set_size(0);
            return;
        }
        for (idx_t c = 0; c < next.column_count(); ++c) {
            duckdb_vector_reference_vector(chunk.vector(c).handle(), next.vector(c).handle());
        }
        chunk.set_size(next.size());
    }

  private:
    DuckStream& stream_;
};

// The rows of a stream as the chunks of a table function, one batch in memory at a time.
class StreamChunks final : public duck::ChunkSource {
  public:
    StreamChunks(BatchStream& stream, std::vector<DataType> types,
                 std::shared_ptr<duck::Database> database)
        : stream_(stream), types_(std::move(types)), database_(std::move(database)) {}

    void fill(duck::DataChunk& chunk) override {
        while (ready_.empty() || offset_ >= ready_.front().num_rows()) {
            if (!ready_.empty()) ready_.pop_front();
            offset_ = 0;
            if (ready_.empty() && !take()) {
                chunk.set_size(0);
                return;
            }
        }
        const Batch& batch = ready_.front();
        const std::size_t count =
            std::min<std::size_t>(duck::DataChunk::capacity(), batch.num_rows() - offset_);
        write_chunk(batch, offset_, count, chunk);
        offset_ += count;
    }

  private:
    // Reads the next batch of the stream into ready_, cast to the file's types; false at the end.
    bool take() {
        std::optional<Batch> batch = stream_.next();
        if (!batch) return false;
        bool same = batch->num_columns() == types_.size();
        for (std::size_t i = 0; same && i < types_.size(); ++i) {
            same = batch->column(i).type() == types_[i];
        }
        if (same) {
            ready_.push_back(std::move(*batch));
            return true;
        }
        if (batch->num_columns() != types_.size()) {
            throw DataError("a part of the result has " + std::to_string(batch->num_columns()) +
                            " columns where the result has " + std::to_string(types_.size()));
        }
        if (!caster_) caster_.emplace(database_, file_types(types_));
        for (Batch& cast : caster_->cast(*batch)) ready_.push_back(std::move(cast));
        return true;
    }

    BatchStream& stream_;
    const std::vector<DataType> types_;  // of the stream's schema, which the file takes
    std::shared_ptr<duck::Database> database_;
    std::deque<Batch> ready_;  // batches in the file's types, the front one being written
    std::size_t offset_ = 0;   // rows of ready_.front() already written
    std::optional<Caster> caster_;
};

// Writes what `function` reads to a Parquet file at `path`.
void copy_to_parquet(duck::Connection& connection, const duck::TableFunction& function,
                     const std::string& path) {
    try {
        connection.execute("COPY (SELECT * FROM " + std::string(k_rows_function) + "()) TO " +
                           sql::string_literal(sql::Dialect::duckdb, path) + " (FORMAT parquet)");
    } catch (const duck::Error&) {
        // DuckDB only has the text of a failure of the stream; the stream's own error is the one.
        if (const std::exception_ptr failure = function.failure()) std::rethrow_exception(failure);
        throw;
    }
}

}  // namespace

std::size_t load_table(duck::Connection& target, std::string_view table, BatchStream& stream) {
    if (auto* duck_stream = dynamic_cast<DuckStream*>(&stream)) {
        return load_chunks(target, table, *duck_stream);
    }
    return load_batches(target, table, stream);
}

void write_parquet(BatchStream& stream, const std::string& path) {
    const Schema& schema = stream.schema();
    if (schema.empty()) throw DataError("a result without columns cannot be written as Parquet");
    const std::vector<std::string> names = deduplicate(names_of(schema));
    duck::Connection connection(duck::open_database(":memory:"));

    if (auto* duck_stream = dynamic_cast<DuckStream*>(&stream)) {
        // A DuckDB result keeps DuckDB's own types (nested values stay nested).
        std::vector<duck::LogicalType> types;
        for (const duck::LogicalType& type : duck_stream->duck_types()) {
            types.push_back(type.clone());
        }
        ResultChunks rows(*duck_stream);
        const duck::TableFunction function(connection, k_rows_function, names, std::move(types),
                                           rows);
        copy_to_parquet(connection, function, path);
        return;
    }

    std::vector<DataType> types;
    for (const Field& field : schema) types.push_back(field.type);
    std::vector<duck::LogicalType> bound = file_types(types);
    StreamChunks rows(stream, std::move(types), connection.database());
    const duck::TableFunction function(connection, k_rows_function, names, std::move(bound), rows);
    copy_to_parquet(connection, function, path);
}

}  // namespace vexa::data

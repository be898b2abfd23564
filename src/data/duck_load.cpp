#include "data/duck_load.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "data/duck_chunks.hpp"
#include "data/duck_stream.hpp"
#include "data/error.hpp"
#include "data/nested_types.hpp"
#include "duck/appender.hpp"
#include "duck/database.hpp"
#include "duck/error.hpp"
#include "duck/table_function.hpp"
#include "sql/quoting.hpp"
#include "util/ascii.hpp"

namespace vexa::data {

namespace {

// Names that repeat, letter case aside, get "_1", "_2"..., as DuckDB names the columns of a
// CREATE TABLE ... AS SELECT: a, a, A become a, a_1, A_2.
std::vector<std::string> deduplicate(std::vector<std::string> names) {
    std::unordered_map<std::string, std::size_t> seen;
    for (std::string& name : names) {
        const std::string lower = util::ascii_lower(name);
        auto found = seen.find(lower);
        if (found == seen.end()) {
            seen[lower] = 1;
            continue;
        }
        std::string renamed = name + "_" + std::to_string(found->second);
        while (seen.count(util::ascii_lower(renamed)) != 0) {
            renamed = name + "_" + std::to_string(++seen[lower]);
        }
        seen[util::ascii_lower(renamed)] = 1;
        name = std::move(renamed);
    }
    return names;
}

void create_table(duck::Connection& target, std::string_view table, TableScope scope,
                  const std::vector<std::string>& given_names,
                  const std::vector<duck::LogicalType>& types) {
    if (given_names.empty()) {
        throw DataError("a result without columns cannot be loaded into a table");
    }
    const std::vector<std::string> names = deduplicate(given_names);
    std::string sql = scope == TableScope::temporary ? "CREATE OR REPLACE TEMP TABLE "
                                                     : "CREATE OR REPLACE TABLE ";
    sql += sql::quote_identifier(sql::Dialect::duckdb, table);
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

// The chunks of a DuckDB result handed on as DuckDB made them, up to `max_rows` rows: the
// output shares their data, except in the columns whose values a file holds in another type
// (`converted`), which are written anew.
class ResultChunks final : public duck::ChunkSource {
  public:
    ResultChunks(DuckStream& stream, std::vector<std::string> names, std::vector<bool> converted,
                 std::size_t max_rows = std::numeric_limits<std::size_t>::max())
        : stream_(stream),
          names_(std::move(names)),
          converted_(std::move(converted)),
          max_rows_(max_rows) {}

    void fill(duck::DataChunk& chunk) override {
        const duck::DataChunk next = rows_ < max_rows_ ? stream_.next_chunk() : duck::DataChunk();
        if (!next) {
            chunk.set_size(0);
            return;
        }
        const std::size_t count = std::min<std::size_t>(next.size(), max_rows_ - rows_);
        for (idx_t c = 0; c < next.column_count(); ++c) {
            if (converted_[c]) {
                write_file_values(next.vector(c), count, chunk.vector(c), names_[c]);
            } else {
                duckdb_vector_reference_vector(chunk.vector(c).handle(), next.vector(c).handle());
            }
        }
        chunk.set_size(count);
        rows_ += count;
    }

    //! The rows handed out so far.
    [[nodiscard]] std::size_t rows() const { return rows_; }

  private:
    DuckStream& stream_;
    const std::vector<std::string> names_;
    const std::vector<bool> converted_;
    const std::size_t max_rows_;
    std::size_t rows_ = 0;
};

// The session setting that lets DuckDB insert rows in any order, for one load; reset however
// the load ends.
class AnyOrder {
  public:
    explicit AnyOrder(duck::Connection& connection) : connection_(connection) {
        connection_.execute("SET SESSION preserve_insertion_order = false");
    }
    ~AnyOrder() {
        try {
            connection_.execute("RESET SESSION preserve_insertion_order");
        } catch (const std::exception&) {
            // The connection is failing anyway; the caller hears of its error.
        }
    }
    AnyOrder(const AnyOrder&) = delete;
    AnyOrder& operator=(const AnyOrder&) = delete;

  private:
    duck::Connection& connection_;
};

std::vector<duck::LogicalType> clones(const std::vector<duck::LogicalType>& types) {
    std::vector<duck::LogicalType> copies;
    copies.reserve(types.size());
    for (const duck::LogicalType& type : types) copies.push_back(type.clone());
    return copies;
}

std::size_t load_chunks(duck::Connection& target, std::string_view table, TableScope scope,
                        DuckStream& stream, std::size_t max_rows, bool keep_order) {
    const std::vector<std::string> names = names_of(stream.schema());
    create_table(target, table, scope, names, stream.duck_types());
    if (!keep_order) {
        ResultChunks chunks(stream, deduplicate(names), std::vector<bool>(names.size(), false),
                            max_rows);
        const duck::LentRows lent(target, deduplicate(names), clones(stream.duck_types()), chunks);
        const AnyOrder any_order(target);
        try {
            target.execute("INSERT INTO " + sql::quote_identifier(sql::Dialect::duckdb, table) +
                           " SELECT * FROM " + lent.call());
        } catch (const duck::Error&) {
            // DuckDB only has the text of a failure of the stream; the stream's own error is the
            // one.
            if (const std::exception_ptr failure = lent.failure()) std::rethrow_exception(failure);
            throw;
        }
        return chunks.rows();
    }
    duck::Appender appender(target, table);
    std::size_t rows = 0;
    while (rows < max_rows) {
        duck::DataChunk chunk = stream.next_chunk();
        if (!chunk) break;
        if (chunk.size() > max_rows - rows) chunk.set_size(max_rows - rows);
        rows += chunk.size();
        appender.append_chunk(chunk);
    }
    appender.close();
    return rows;
}

bool holds_documents(const DataType& type) { return type.id == TypeId::string && type.json; }

// A batch whose JSON texts (a MySQL JSON column) are the documents they hold, as a driver's JSON
// values are: the local context and files hold documents, not their texts.
void read_documents(Batch& batch) {
    const auto& columns = batch.columns();
    if (std::none_of(columns.begin(), columns.end(),
                     [](const Column& column) { return holds_documents(column.type()); })) {
        return;
    }
    std::vector<Column> read;
    read.reserve(columns.size());
    for (const Column& column : columns) {
        if (holds_documents(column.type())) {
            read.push_back(documents_of(column));
            continue;
        }
        Column copy(column.type());
        copy.append_rows(column, 0, column.size());
        read.push_back(std::move(copy));
    }
    batch = Batch::make(names_of(batch.schema()), std::move(read));
}

// The first batch of `stream` with its documents read, and `schema` made to match it: a column
// of JSON texts takes the type of its documents, or JSON (object) when there is no batch.
std::optional<Batch> first_batch(BatchStream& stream, Schema& schema) {
    std::optional<Batch> first = stream.next();
    if (first) read_documents(*first);
    for (std::size_t i = 0; i < schema.size(); ++i) {
        if (!holds_documents(schema[i].type)) continue;
        schema[i].type =
            first && i < first->num_columns() ? first->column(i).type() : make_type(TypeId::object);
    }
    return first;
}

// The types a table or file takes for the columns of `schema`: the schema's own, except that
// nested columns whose members are not known take the members of their values in the first of
// `batches` (the stream's first ones) whose column has the schema's type.
std::vector<DataType> held_types(const Schema& schema, const std::vector<const Batch*>& batches) {
    std::vector<DataType> types;
    types.reserve(schema.size());
    for (std::size_t i = 0; i < schema.size(); ++i) {
        const Column* values = nullptr;
        for (const Batch* batch : batches) {
            if (i < batch->num_columns() && batch->column(i).type() == schema[i].type) {
                values = &batch->column(i);
                break;
            }
        }
        types.push_back(values != nullptr ? nested_type_of(*values) : schema[i].type);
    }
    return types;
}

// Gives the columns of `schema` that have no value in the first of `batches` (the type null) the
// type the engine described for them, or else that of the first later batch with values in them;
// the batches read on the way join `batches`, their documents read. A column without any value
// in the whole result keeps the type null.
void decide_types(BatchStream& stream, Schema& schema, std::deque<Batch>& batches) {
    if (batches.empty()) return;
    const auto* frames = dynamic_cast<const FrameStream*>(&stream);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < schema.size(); ++i) {
        if (schema[i].type.id != TypeId::null) continue;
        if (frames != nullptr && i < frames->described().size()) {
            const DataType& described = frames->described()[i].type;
            if (described.id != TypeId::null && !holds_documents(described)) {
                schema[i].type = described;
                continue;
            }
        }
        open.push_back(i);
    }
    while (!open.empty()) {
        std::optional<Batch> batch = stream.next();
        if (!batch) break;
        read_documents(*batch);
        std::erase_if(open, [&](std::size_t i) {
            if (i >= batch->num_columns() || batch->column(i).type().id == TypeId::null) {
                return false;
            }
            schema[i].type = batch->column(i).type();
            return true;
        });
        batches.push_back(std::move(*batch));
    }
}

// The type a batch's column is written as into a column held as `held`: its own, unless it is a
// nested column whose members are not known and `held` names members (or is JSON).
DataType written_type(const DataType& own, const DataType& held) {
    const bool open = is_nested(own.id) && own.children.empty();
    const bool typed = is_nested(held.id) && (held.id == TypeId::object || !held.children.empty());
    return open && typed ? held : own;
}

std::size_t load_batches(duck::Connection& target, std::string_view table, TableScope scope,
                         BatchStream& stream, std::size_t max_rows) {
    // A copy: a frame stream's schema follows the frames it hands out.
    Schema schema = stream.schema();
    std::optional<Batch> batch = first_batch(stream, schema);
    std::vector<const Batch*> first;
    if (batch) first.push_back(&*batch);
    const std::vector<DataType> held = held_types(schema, first);
    std::vector<duck::LogicalType> table_types;
    table_types.reserve(held.size());
    for (const DataType& type : held) table_types.push_back(table_type_of(type));
    create_table(target, table, scope, names_of(schema), table_types);

    duck::Appender appender(target, table);
    std::size_t rows = 0;
    std::vector<DataType> chunk_types;  // the types `chunk` was made for
    duck::DataChunk chunk;
    for (; batch && rows < max_rows; batch = stream.next()) {
        read_documents(*batch);
        std::vector<DataType> types;
        for (std::size_t i = 0; i < batch->num_columns(); ++i) {
            const DataType& own = batch->column(i).type();
            types.push_back(i < held.size() ? written_type(own, held[i]) : own);
        }
        if (!chunk || types != chunk_types) {
            std::vector<duck::LogicalType> logical;
            for (const DataType& type : types) logical.push_back(duck_type_of(type));
            chunk = duck::DataChunk(logical);
            chunk_types = std::move(types);
        }
        const std::size_t capacity = duck::DataChunk::capacity();
        const std::size_t taken = std::min(batch->num_rows(), max_rows - rows);
        for (std::size_t begin = 0; begin < taken; begin += capacity) {
            const std::size_t count = std::min(capacity, taken - begin);
            write_chunk(*batch, chunk_types, begin, count, chunk);
            appender.append_chunk(chunk);
        }
        rows += taken;
    }
    appender.close();
    return rows;
}

// The text of a column type for messages: DuckDB's name of the type its values take.
std::string type_text(const DataType& type) { return type_sql(table_type_of(type)); }

// The rows of a stream as the chunks of a table function, one batch in memory at a time (but
// for the first ones that decided the columns' types).
class StreamChunks final : public duck::ChunkSource {
  public:
    //! `ahead`: the stream's first batches, already taken, their documents read; `targets`: the
    //! file's column types.
    StreamChunks(BatchStream& stream, Schema schema, std::deque<Batch> ahead,
                 std::vector<DataType> targets)
        : stream_(stream),
          schema_(std::move(schema)),
          targets_(std::move(targets)),
          ahead_(std::move(ahead)) {}

    void fill(duck::DataChunk& chunk) override {
        while (!batch_ || offset_ >= batch_->num_rows()) {
            offset_ = 0;
            if (!ahead_.empty()) {
                batch_ = std::move(ahead_.front());
                ahead_.pop_front();
            } else {
                batch_ = stream_.next();
                if (!batch_) {
                    chunk.set_size(0);
                    return;
                }
                read_documents(*batch_);
            }
            conform(*batch_);
        }
        const std::size_t count =
            std::min<std::size_t>(duck::DataChunk::capacity(), batch_->num_rows() - offset_);
        write_chunk(*batch_, targets_, offset_, count, chunk);
        offset_ += count;
    }

  private:
    // A file has one type per column, the one of the schema (a frame stream's first frame). A
    // later frame's column without any value fits as nulls; a column of another type is refused
    // rather than cast, since a cast would change values (round fractions, drop digits).
    void conform(Batch& batch) const {
        if (batch.num_columns() != schema_.size()) {
            throw DataError("a part of the result has " + std::to_string(batch.num_columns()) +
                            " columns where the result has " + std::to_string(schema_.size()));
        }
        std::vector<Column> columns;
        bool changed = false;
        for (std::size_t i = 0; i < schema_.size(); ++i) {
            const DataType& type = batch.column(i).type();
            if (type == schema_[i].type) continue;
            if (type.id != TypeId::null) {
                throw DataError("the column " + schema_[i].name + " holds values of the type " +
                                type_text(type) + " in a later part of the result, and " +
                                type_text(schema_[i].type) +
                                " before; a Parquet file holds one type per column");
            }
            changed = true;
        }
        if (!changed) return;
        for (std::size_t i = 0; i < schema_.size(); ++i) {
            if (batch.column(i).type() == schema_[i].type) {
                Column copy(schema_[i].type);
                copy.append_rows(batch.column(i), 0, batch.num_rows());
                columns.push_back(std::move(copy));
                continue;
            }
            Column nulls(schema_[i].type);
            nulls.reserve(batch.num_rows());
            for (std::size_t row = 0; row < batch.num_rows(); ++row) nulls.append_null();
            columns.push_back(std::move(nulls));
        }
        batch = Batch::make(names_of(schema_), std::move(columns));
    }

    BatchStream& stream_;
    const Schema schema_;  // of the stream's first batches, which the file takes
    const std::vector<DataType> targets_;
    std::deque<Batch> ahead_;
    std::optional<Batch> batch_;
    std::size_t offset_ = 0;  // rows of batch_ already written
};

// The name under which a Parquet export reads its stream, on its own private connection.
constexpr std::string_view k_rows_function = "vexa_result_rows";

// Writes what `function` reads to a Parquet file at `path`, in place: callers that replace a file
// give the temporary file of util::ReplacingFile, so DuckDB's own temporary file ("tmp_<name>",
// left behind by a crash) is not used.
void copy_to_parquet(duck::Connection& connection, const duck::TableFunction& function,
                     const std::string& path) {
    try {
        connection.execute("COPY (SELECT * FROM " + std::string(k_rows_function) + "()) TO " +
                           sql::string_literal(sql::Dialect::duckdb, path) +
                           " (FORMAT parquet, USE_TMP_FILE false)");
    } catch (const duck::Error&) {
        // DuckDB only has the text of a failure of the stream; the stream's own error is the one.
        if (const std::exception_ptr failure = function.failure()) std::rethrow_exception(failure);
        throw;
    }
}

}  // namespace

std::size_t load_table(duck::Connection& target, std::string_view table, BatchStream& stream,
                       TableScope scope, LoadOptions options) {
    const std::size_t max_rows = options.max_rows.value_or(std::numeric_limits<std::size_t>::max());
    if (auto* duck_stream = dynamic_cast<DuckStream*>(&stream)) {
        return load_chunks(target, table, scope, *duck_stream, max_rows, options.keep_order);
    }
    return load_batches(target, table, scope, stream, max_rows);
}

void write_parquet(BatchStream& stream, const std::string& path) {
    // A copy: a frame stream's schema follows the frames it hands out.
    Schema schema = stream.schema();
    if (schema.empty()) throw DataError("a result without columns cannot be written as Parquet");
    const std::vector<std::string> names = deduplicate(names_of(schema));
    duck::Connection connection(duck::open_database(":memory:"));

    if (auto* duck_stream = dynamic_cast<DuckStream*>(&stream)) {
        // A DuckDB result keeps DuckDB's own types (nested values stay nested), but for those
        // that a Parquet file would not hold exactly.
        std::vector<duck::LogicalType> types;
        std::vector<bool> converted;
        for (const duck::LogicalType& type : duck_stream->duck_types()) {
            std::optional<duck::LogicalType> file_type = file_duck_type(type);
            converted.push_back(file_type.has_value());
            types.push_back(file_type ? std::move(*file_type) : type.clone());
        }
        ResultChunks rows(*duck_stream, names, std::move(converted));
        const duck::TableFunction function(connection, k_rows_function, names, std::move(types),
                                           rows);
        copy_to_parquet(connection, function, path);
        return;
    }

    std::deque<Batch> ahead;
    if (std::optional<Batch> first = first_batch(stream, schema))
        ahead.push_back(std::move(*first));
    decide_types(stream, schema, ahead);
    std::vector<DataType> targets;
    std::vector<duck::LogicalType> bound;
    std::vector<const Batch*> taken;
    for (const Batch& batch : ahead) taken.push_back(&batch);
    for (const DataType& type : held_types(schema, taken)) {
        targets.push_back(file_type_of(type));
        bound.push_back(table_type_of(targets.back()));
    }
    StreamChunks rows(stream, schema, std::move(ahead), std::move(targets));
    const duck::TableFunction function(connection, k_rows_function, names, std::move(bound), rows);
    copy_to_parquet(connection, function, path);
}

std::unique_ptr<ResultWriter> make_parquet_writer(BatchStream& stream, WriterHooks) {
    return std::make_unique<WholeFileWriter>(
        stream, "application/vnd.apache.parquet",
        [](BatchStream& rows, const std::filesystem::path& path) {
            // A result without rows has no batch to tell its columns: the file takes the ones
            // its engine described.
            if (std::optional<Schema> described = rows.columns_without_batches()) {
                std::unique_ptr<BatchStream> empty = stream_of(
                    Flavour::arrow, std::make_shared<const Schema>(std::move(*described)), {});
                write_parquet(*empty, path.string());
                return true;
            }
            write_parquet(rows, path.string());
            return true;
        });
}

}  // namespace vexa::data

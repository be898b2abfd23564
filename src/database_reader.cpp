#include "database_reader.hpp"

#include <cstdint>
#include <set>
#include <utility>

#include "logger_conf.hpp"
#include "sql/statement_kind.hpp"
#include "util/ordered_map.hpp"
#include "util/text_forms.hpp"

namespace vexa::database_reader {

std::string log_repr(const ColumnDescription& description) {
    std::string out = "(";
    out += util::py_repr(description.name);
    if (description.details.empty()) return out + ",)";
    for (const auto& detail : description.details) out += ", " + util::py_repr(detail);
    return out + ")";
}

std::vector<ColumnDescription> fix_duplicates(std::vector<ColumnDescription> descriptions) {
    // The counter of each repeated name: the number its next occurrence receives.
    util::OrderedMap<std::int64_t> counters;
    std::set<std::string_view> seen;
    for (const auto& column : descriptions) {
        if (!seen.insert(column.name).second) counters.insert_or_assign(column.name, 1);
    }
    if (counters.empty()) return descriptions;

    std::vector<ColumnDescription> renamed = descriptions;
    for (auto& column : renamed) {
        auto counter = counters.find(column.name);
        if (counter == counters.end()) continue;
        column.name += "_duplicate" + std::to_string(counter->second++);
    }
    debug_log("fixing doubles:");
    debug_log(descriptions);
    debug_log(renamed);
    return renamed;
}

namespace {

data::Schema schema_of(const std::vector<ColumnDescription>& descriptions) {
    data::Schema schema;
    schema.reserve(descriptions.size());
    std::set<std::string_view> seen;
    for (const auto& column : descriptions) {
        if (!seen.insert(column.name).second) {
            throw DuplicateError("column with name '" + column.name +
                                 "' has more than one occurrence");
        }
        schema.push_back({column.name, column.type});
    }
    return schema;
}

std::vector<std::string> names_of(const data::Schema& schema) {
    std::vector<std::string> names;
    names.reserve(schema.size());
    for (const data::Field& field : schema) names.push_back(field.name);
    return names;
}

// The open result of one read: the cursor and the builder of its frames. The cursor is closed
// once its rows are spent, or when the last holder lets go of the result.
struct OpenResult {
    std::shared_ptr<DatabaseConnection> connection;  // outlives the cursor below
    std::unique_ptr<Cursor> cursor;                  // none once closed
    data::BatchBuilder builder;

    explicit OpenResult(std::shared_ptr<DatabaseConnection> conn)
        : connection(std::move(conn)), builder(std::vector<std::string>{}) {}
    OpenResult(const OpenResult&) = delete;
    OpenResult& operator=(const OpenResult&) = delete;
    ~OpenResult() { close(); }

    void close() noexcept {
        if (!cursor) return;
        try {
            cursor->close();
        } catch (...) {
            // A cursor that cannot be closed is released with its driver's statement anyway.
        }
        cursor.reset();
    }

    //! The next frame of at most `rows` rows, or none once the result is spent.
    std::optional<data::Batch> next_frame(std::size_t rows) {
        if (!cursor) return std::nullopt;
        if (cursor->fetch(builder, rows) == 0) {
            close();
            return std::nullopt;
        }
        return builder.finish();
    }
};

}  // namespace

ReadResult read_database(std::string_view query, std::shared_ptr<DatabaseConnection> connection,
                         const ReadOptions& options) {
    if (options.iter_batches && options.batch_size.value_or(0) == 0) {
        throw util::ValueError(
            "Cannot set `iter_batches` without also setting a non-zero `batch_size`");
    }
    if (auto refusal = sql::read_refusal(options.dialect, query)) {
        throw UnsuitableSQLError(*refusal);
    }
    if (!connection) throw util::TypeError("there is no open database connection to read from");
    auto result = std::make_shared<OpenResult>(std::move(connection));
    result->cursor = result->connection->cursor();
    result->cursor->execute(query, options.execute_options);

    // A statement without a result description returns no rows: a result without columns.
    std::optional<std::vector<ColumnDescription>> described = result->cursor->description();
    if (!described) result->close();
    data::Schema columns =
        schema_of(fix_duplicates(described.value_or(std::vector<ColumnDescription>{})));
    result->builder = data::BatchBuilder(names_of(columns));
    // The frames take from the description what values cannot tell: a column the driver
    // describes as unsigned 64-bit is one from the first frame on (typed by each frame's values,
    // a first frame of small values would make it signed and a later one beyond int64 unsigned,
    // which the loaders and files that take their types from the first frame cannot hold), and
    // texts the driver knows to be JSON documents say so.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        result->builder.column(i).follow_description(columns[i].type);
    }

    if (!options.iter_batches) {
        std::optional<data::Batch> all = result->next_frame(SIZE_MAX);
        result->close();
        return all ? std::move(*all) : result->builder.finish();
    }
    const std::size_t rows = *options.batch_size;
    return std::make_unique<data::FrameStream>(
        [result, rows]() -> std::optional<data::Batch> { return result->next_frame(rows); },
        std::move(columns));
}

}  // namespace vexa::database_reader

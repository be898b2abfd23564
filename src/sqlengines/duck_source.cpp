#include "sqlengines/duck_source.hpp"

#include <string>

#include "data/duck_stream.hpp"
#include "duck/error.hpp"

namespace vexa::sqlengines {

std::unique_ptr<data::BatchStream> DuckSource::stream_run(duck::Connection& connection,
                                                          std::string_view sql,
                                                          std::size_t batch_size) const {
    // The setting belongs to this connection alone; other connections to the same database
    // keep theirs.
    if (read_ahead_ > 0) {
        connection.execute("SET streaming_buffer_size = '" + std::to_string(read_ahead_) + "B'");
    }
    duck::PreparedStatement statement = connection.prepare(sql);
    refuse_settings(statement);
    return std::make_unique<data::DuckStream>(statement.stream(), batch_size);
}

void DuckSource::refuse_settings(const duck::PreparedStatement& statement) {
    const duckdb_statement_type type = statement.statement_type();
    if (type == DUCKDB_STATEMENT_TYPE_SET || type == DUCKDB_STATEMENT_TYPE_PRAGMA) {
        throw duck::Error(
            "Cannot change the settings of a shared DuckDB database: SET, RESET and PRAGMA "
            "statements are refused here");
    }
}

}  // namespace vexa::sqlengines

#include "sqlengines/duck_source.hpp"

#include <string>

#include "data/duck_stream.hpp"
#include "duck/error.hpp"
#include "sql/script.hpp"

namespace vexa::sqlengines {

namespace {

// DuckDB's parser tells the kind; a SET of a session variable is told apart by its words (the
// text is one statement: DuckDB prepares no more).
bool changes_settings(const duck::PreparedStatement& statement, std::string_view sql) {
    const duckdb_statement_type type = statement.statement_type();
    if (type == DUCKDB_STATEMENT_TYPE_PRAGMA) return true;
    if (type != DUCKDB_STATEMENT_TYPE_SET) return false;
    const sql::Script script(sql::Dialect::duckdb, sql);
    const auto& tokens = script.tokens();
    return !(tokens.size() >= 2 && (tokens[0].is("SET") || tokens[0].is("RESET")) &&
             tokens[1].is("VARIABLE"));
}

}  // namespace

std::unique_ptr<data::BatchStream> DuckSource::stream_run(duck::Connection& connection,
                                                          std::string_view sql,
                                                          std::size_t batch_size,
                                                          bool shared) const {
    // The setting belongs to this connection alone; other connections to the same database
    // keep theirs.
    if (read_ahead_ > 0) {
        connection.execute("SET streaming_buffer_size = '" + std::to_string(read_ahead_) + "B'");
    }
    duck::PreparedStatement statement = connection.prepare(sql);
    if (shared && changes_settings(statement, sql)) {
        throw duck::Error(
            "Cannot change the settings of a shared DuckDB database: SET, RESET and PRAGMA "
            "statements are refused here");
    }
    return std::make_unique<data::DuckStream>(statement.stream(), batch_size);
}

}  // namespace vexa::sqlengines

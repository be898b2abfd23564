#include "duck/connection.hpp"

#include <string>
#include <utility>

#include "duck/database.hpp"
#include "duck/detail.hpp"
#include "duck/error.hpp"

namespace vexa::duck {

namespace detail {

ConnectionCore::ConnectionCore(std::shared_ptr<Database> database)
    : database_(std::move(database)) {
    if (duckdb_connect(database_->handle(), handle_.out()) == DuckDBError) {
        throw Error("DuckDB could not connect to " + database_->path(), DUCKDB_ERROR_CONNECTION);
    }
}

}  // namespace detail

Connection::Connection(std::shared_ptr<Database> database)
    : core_(std::make_shared<detail::ConnectionCore>(std::move(database))) {}

Connection::~Connection() = default;
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;

void Connection::execute(std::string_view sql) { Result ignored = query(sql); }

Result Connection::query(std::string_view sql) {
    const std::string text = detail::c_text(sql, "SQL text");
    core_->begin_use();
    ResultHandle result;
    if (duckdb_query(core_->handle(), text.c_str(), result.out()) == DuckDBError) {
        detail::throw_result_error(result);
    }
    return Result(std::move(result));
}

PreparedStatement Connection::prepare(std::string_view sql) {
    return PreparedStatement(core_, sql);
}

StreamingResult Connection::stream(std::string_view sql) { return prepare(sql).stream(); }

const std::shared_ptr<Database>& Connection::database() const { return core_->database(); }

duckdb_connection Connection::handle() const { return core_->handle(); }

}  // namespace vexa::duck

#pragma once
// Small helpers shared by the DuckDB wrapper's tests.

#include <cstdint>
#include <string>

#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "duck/error.hpp"

namespace vexa::duck::test {

//! A connection to a new private in-memory database.
inline Connection memory_connection() { return Connection(open_database(":memory:")); }

//! The first value of the first row of `sql`, which must be a BIGINT.
inline std::int64_t first_int(Connection& connection, const std::string& sql) {
    DataChunk chunk = connection.query(sql).next_chunk();
    return chunk.vector(0).data<std::int64_t>()[0];
}

inline std::int64_t count(Connection& connection, const std::string& table) {
    return first_int(connection, "SELECT count(*) FROM " + table);
}

//! The first value of the first row of `sql`, which must be a VARCHAR; "<no rows>" without one.
inline std::string first_text(Connection& connection, const std::string& sql) {
    DataChunk chunk = connection.query(sql).next_chunk();
    if (!chunk || chunk.size() == 0) return "<no rows>";
    return std::string(chunk.vector(0).string(0));
}

//! The message of the Error that `action` throws, or "<no error>".
template <class F>
std::string error_of(F&& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "<no error>";
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace vexa::duck::test

#pragma once
// Saved SQL queries (models.query): the records NewQuery, QueryParams and Query. The state tables
// `queries` and `fields` belong to catalogue/query_store.hpp, the run and the signing of saved
// queries to catalogue/query.hpp. Plain values.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "util/record.hpp"

namespace vexa::models {

//! The body of a new saved query; every field must be present (description may be null).
struct NewQuery {
    std::string name;
    std::string query;
    std::string connection_key;
    std::optional<std::string> description;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "name", .required = true},
        {.member = "query", .required = true},
        {.member = "connection_key", .required = true},
        {.member = "description", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(NewQuery, (), (name, query, connection_key, description))

//! The body of an edit of a saved query; only the given fields change.
struct QueryParams {
    std::optional<std::string> query_key = std::nullopt;
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> query = std::nullopt;
    std::optional<std::string> description = std::nullopt;
    std::optional<std::string> connection_key = std::nullopt;
    util::FieldSet fields_set = {};
};
BOOST_DESCRIBE_STRUCT(QueryParams, (), (query_key, name, query, description, connection_key))

//! A saved query as one row of `queries` holds it (the signature columns are not carried).
struct Query {
    std::int64_t query_id = 0;
    std::int64_t connection_id = 0;
    std::string name;   //!< also the table name of its result in the local analytic context
    std::string query;  //!< the text as written, `@` references unreplaced
    std::optional<std::string> description;
    std::string query_key;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "query_id", .required = true},    {.member = "connection_id", .required = true},
        {.member = "name", .required = true},        {.member = "query", .required = true},
        {.member = "description", .required = true}, {.member = "query_key", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(Query, (), (query_id, connection_id, name, query, description, query_key))

}  // namespace vexa::models

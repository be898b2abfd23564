#pragma once
// Saved MDX queries (models.md_query): the source kinds and statement formats of a saved MDX
// statement, and its records (the bodies of a new query and of an edit, and the stored row).
// The state table `md_queries` and its operations belong to core/md_query.hpp. Plain values.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "models/md_format.hpp"
#include "util/record.hpp"

namespace vexa::models {

//! Where a saved MDX query runs: a stored connection of the XMLA pass-through kind, or one of
//! the system's data models.
enum class MDSourceType { xmla_proxy, model };
BOOST_DESCRIBE_ENUM(MDSourceType, xmla_proxy, model)

//! The body of a new saved MDX query; description must be present and may be null.
struct NewMDQuery {
    MDSourceType source_type = MDSourceType::xmla_proxy;
    std::string source_key;  //!< a connection key or a model key, by source_type
    std::string name;
    MDFormat format = MDFormat::Multidimensional;
    std::optional<std::string> description;
    std::string query;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "source_type", .required = true}, {.member = "source_key", .required = true},
        {.member = "name", .required = true},        {.member = "description", .required = true},
        {.member = "query", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(NewMDQuery, (), (source_type, source_key, name, format, description, query))

//! The body of an edit: every field must be present, and each may be null (a null one leaves
//! its column as stored).
struct MDQueryParams {
    std::optional<std::string> md_query_key;
    std::optional<MDSourceType> source_type;
    std::optional<std::string> source_key;
    std::optional<std::string> name;
    std::optional<MDFormat> format;
    std::optional<std::string> description;
    std::optional<std::string> query;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "md_query_key", .required = true}, {.member = "source_type", .required = true},
        {.member = "source_key", .required = true},   {.member = "name", .required = true},
        {.member = "format", .required = true},       {.member = "description", .required = true},
        {.member = "query", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(MDQueryParams, (),
                      (md_query_key, source_type, source_key, name, format, description, query))

//! One row of `md_queries`. `source_type` is the stored text; `source_id` is a connection_id
//! or a model_id by that type, null once the source has been removed; `format`, `description`
//! and `query` are null in rows stored before formats existed or imported without them.
struct MDQuery {
    std::int64_t md_query_id = 0;
    std::string md_query_key;
    std::string source_type;
    std::optional<std::int64_t> source_id;
    std::string name;
    std::optional<std::string> format;
    std::optional<std::string> description;
    std::optional<std::string> query;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "md_query_id", .required = true}, {.member = "md_query_key", .required = true},
        {.member = "source_type", .required = true}, {.member = "source_id", .required = true},
        {.member = "name", .required = true},        {.member = "format", .required = true},
        {.member = "description", .required = true}, {.member = "query", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(MDQuery, (),
                      (md_query_id, md_query_key, source_type, source_id, name, format, description,
                       query))

}  // namespace vexa::models

#pragma once
// Measures of data models (models.measure): the records in which a measure is created, edited
// and stored. The two calculations every write of a measure goes through are in
// catalogue/measure_expression.hpp, the state table `measures` belongs to
// catalogue/measure_store.hpp.
//
// Plain values.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/record.hpp"

namespace vexa::models {

//! The aggregate of an easy measure; travels as the upper-case word ("SUM").
enum class AggregationFunction { SUM_, COUNT_, MAX_, MIN_, AVG_, PRODUCT_ };
BOOST_DESCRIBE_ENUM(AggregationFunction, SUM_, COUNT_, MAX_, MIN_, AVG_, PRODUCT_)

//! A new measure given as an aggregate over one column; every field must be present
//! (description may be null).
struct NewMeasureEasy {
    std::string name;
    std::string table;   //!< a source table of the model (a saved query's name)
    std::string column;  //!< a column of that table
    AggregationFunction func = AggregationFunction::SUM_;
    std::string model_key;
    std::optional<std::string> description;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "name", .required = true},      {.member = "table", .required = true},
        {.member = "column", .required = true},    {.member = "func", .required = true},
        {.member = "model_key", .required = true}, {.member = "description", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(NewMeasureEasy, (), (name, table, column, func, model_key, description))

//! A new measure given as a free SQL expression; every field must be present (description may
//! be null).
struct NewMeasureHard {
    std::string name;
    std::string expression;
    std::string model_key;
    std::optional<std::string> description;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "name", .required = true},
        {.member = "expression", .required = true},
        {.member = "model_key", .required = true},
        {.member = "description", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(NewMeasureHard, (), (name, expression, model_key, description))

//! An edit in the easy form; only the given fields change.
struct MeasureParamsEasy {
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> table = std::nullopt;
    std::optional<std::string> column = std::nullopt;
    std::optional<AggregationFunction> func = std::nullopt;
    std::optional<std::string> model_key = std::nullopt;
    std::optional<std::string> description = std::nullopt;
    util::FieldSet fields_set = {};
};
BOOST_DESCRIBE_STRUCT(MeasureParamsEasy, (), (name, table, column, func, model_key, description))

//! An edit in the hard form; only the given fields change.
struct MeasureParamsHard {
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> expression = std::nullopt;
    std::optional<std::string> model_key = std::nullopt;
    std::optional<std::string> description = std::nullopt;
    util::FieldSet fields_set = {};
};
BOOST_DESCRIBE_STRUCT(MeasureParamsHard, (), (name, expression, model_key, description))

//! One row of `measures`. A row without a model or an expression does not form one.
struct Measure {
    std::int64_t measure_id = 0;
    std::string measure_key;
    std::int64_t model_id = 0;
    std::string name;
    std::optional<std::string> description;
    std::string expression;
    std::optional<std::string> sources;  //!< the JSON text of calculate_sources
    static constexpr util::FieldInfo field_info[] = {
        {.member = "measure_id", .required = true},  {.member = "measure_key", .required = true},
        {.member = "model_id", .required = true},    {.member = "name", .required = true},
        {.member = "description", .required = true}, {.member = "expression", .required = true},
        {.member = "sources", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(Measure, (),
                      (measure_id, measure_key, model_id, name, description, expression, sources))

}  // namespace vexa::models

#pragma once
// The records of one query run's result (models.reporting): the column record QueryField and the
// non-streamed answer Report. The Reporter, which holds the outcome of a run, and its stream
// source are in core/reporting.hpp. Plain values.

#include <boost/describe.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/record.hpp"

namespace vexa::models {

//! One result column.
struct QueryField {
    std::string column_name;
    std::string data_type;  //!< the name in the vocabulary of the stream's flavour (data/types.hpp)
    friend bool operator==(const QueryField&, const QueryField&) = default;
};
BOOST_DESCRIBE_STRUCT(QueryField, (), (column_name, data_type))

//! A number of seconds written as it was given, so that the default is written as 0.
struct Seconds {
    nlohmann::ordered_json value = 0;
};

}  // namespace vexa::models

template <>
struct vexa::util::Codec<vexa::models::Seconds> {
    static bool decode(const nlohmann::ordered_json& j, models::Seconds& out, Problems& p) {
        double number = 0;
        if (!Codec<double>::decode(j, number, p)) return false;
        out.value = j.is_number() ? j : nlohmann::ordered_json(number);
        return true;
    }
    static nlohmann::ordered_json encode(const models::Seconds& v, const DumpOptions&) {
        return v.value;
    }
    static bool exact(const nlohmann::ordered_json& j) { return j.is_number(); }
    static std::string tag() { return "float"; }
    static nlohmann::ordered_json schema(SchemaDefs& defs) { return Codec<double>::schema(defs); }
    static constexpr bool title_by_default = true;
};

namespace vexa::models {

//! The answer of a run without a stream (it failed before it had one).
struct Report {
    std::vector<QueryField> meta;
    std::vector<nlohmann::ordered_json> data;
    std::int64_t rows = 0;
    Seconds elapsed;
    std::string error;
    std::string traceback;
};
BOOST_DESCRIBE_STRUCT(Report, (), (meta, data, rows, elapsed, error, traceback))

}  // namespace vexa::models

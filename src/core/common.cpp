#include "core/common.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "util/error.hpp"
#include "util/validation.hpp"

namespace vexa::core {

using Json = nlohmann::ordered_json;

std::string MyORJSONResponse::render(const Json& content) {
    util::JsonWriter out;
    out.value(content);
    return out.take();
}

std::string encode_json_field(std::string_view name, const Json& value) {
    util::JsonWriter out;
    out.key(name).value(value);
    return out.take();
}

namespace {

struct AuxWriter {
    util::JsonWriter& out;

    void operator()(const Decimal& d) const {
        // Python's float() of a decimal: strtod reads the same forms, "NaN" and "Infinity" too.
        const char* begin = d.digits.c_str();
        char* end = nullptr;
        const double value = std::strtod(begin, &end);
        if (end == begin) {
            out.null();
        } else {
            out.number(value);
        }
    }
    // The whole date-time: the time of day alone would drop the date from the answer.
    void operator()(const Timestamp& t) const { out.datetime(t.value); }
    void operator()(const Bytes&) const { out.null(); }
    void operator()(const NaT&) const { out.null(); }
    void operator()(const Missing&) const { out.null(); }
    void operator()(const ExcelErrorValue&) const { out.null(); }
};

}  // namespace

void json_aux_serializer(util::JsonWriter& out, const AuxValue& value) {
    std::visit(AuxWriter{out}, value);
}

std::string sql_escape(const Json& value) { return StateDB::escape(value); }

std::vector<std::string> get_trace_string(const std::exception& error) {
    return util::trace_lines(util::describe(error).frames);
}

std::variant<std::int64_t, std::string> try_convert_to_int(std::string_view s) {
    const util::Checked<std::int64_t> number = util::parse_int(s);
    if (number) return number.value();
    return std::string(s);
}

}  // namespace vexa::core

/*
 * Turns JSON values, exceptions and number texts into other forms by handing each to the JSON
 * writer, the state database or a util helper, and keeps no state.
 */
#include "core/common.hpp"

#include <stdexcept>

#include "util/error.hpp"
#include "util/validation.hpp"

namespace vexa::core {

using Json = nlohmann::ordered_json;

std::string DataJsonAnswer::render(const Json& content) {
    util::JsonWriter out;
    out.value(content);
    return out.take();
}

std::string encode_json_field(std::string_view name, const Json& value) {
    util::JsonWriter out;
    out.key(name).value(value);
    return out.take();
}

std::string sql_escape(const Json& value) { return StateDB::escape(value); }

std::vector<std::string> get_trace_string(const std::exception& error) {
    return util::trace_lines(util::describe(error).frames);
}

std::variant<std::int64_t, std::string> try_convert_to_int(std::string_view s) {
    const util::Checked<std::int64_t> number = util::parse_int(s);
    // A failed parse tests false, so the caller gets its text back unchanged: "12" gives the
    // integer 12, "12a" the text "12a".
    if (number) return number.value();
    return std::string(s);
}

}  // namespace vexa::core

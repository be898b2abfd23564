#pragma once
// Reading a request body as JSON the way the API has always read it (Python's json.loads): the
// literals NaN, Infinity and -Infinity are numbers, a repeated member keeps its first place and
// its last value, a UTF-8 byte order mark is skipped, and a text that is not JSON is refused with
// the message and the character position that callers have always been shown ("Expecting value"
// at 0, "Expecting ',' delimiter" at 12). Stateless and thread-safe.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace vexa::http {

//! Why a body is not JSON: the decoder's message and the position, counted in characters.
struct JsonSyntaxError {
    std::string message;
    std::size_t position = 0;
};

//! A body that cannot be read as text at all: bytes that are not UTF-8, or nesting too deep.
struct UnreadableBody {};

using JsonBody = std::variant<nlohmann::ordered_json, JsonSyntaxError, UnreadableBody>;

//! Reads `bytes` as one JSON document. Integers beyond the 64-bit range are kept as doubles; a
//! number written with more than 4,300 characters is refused ("Number too long").
[[nodiscard]] JsonBody parse_json_body(std::string_view bytes);

}  // namespace vexa::http

/*
 * Reads a whole file up to a size limit, checks its encoding and parses it as JSON, with a
 * separate error for each way this can fail.
 */
#include "api/interchange_file.hpp"

#include <variant>

#include "http/json_body.hpp"
#include "util/error.hpp"
#include "util/input_file.hpp"
#include "util/utf8.hpp"

namespace vexa::api {

namespace {

//! What Python's decoder raises for a text that is not JSON.
class JSONDecodeError : public util::ValueError {
  public:
    using ValueError::ValueError;
};

}  // namespace

nlohmann::ordered_json read_interchange_document(const std::string& path) {
    const std::string text = util::read_file(path, util::k_interchange_file_limit);
    // The encoding is checked before the parser sees the text, so bad bytes surface as a
    // UnicodeDecodeError and not as a JSON error.
    if (auto bad = util::utf8_decode_error(text)) throw util::UnicodeDecodeError(*bad);
    http::JsonBody parsed = http::parse_json_body(text);
    if (auto* syntax = std::get_if<http::JsonSyntaxError>(&parsed)) {
        throw JSONDecodeError(syntax->message + " (char " + std::to_string(syntax->position) + ")");
    }
    if (std::holds_alternative<http::UnreadableBody>(parsed)) {
        throw JSONDecodeError("the document is nested too deeply");
    }
    return std::move(std::get<nlohmann::ordered_json>(parsed));
}

}  // namespace vexa::api

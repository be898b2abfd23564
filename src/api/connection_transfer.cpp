// Export and import of the stored connections as one interchange document
// (core/connection_export.hpp), as an answer or a file.

#include <optional>
#include <string>
#include <variant>

#include "api/connection_handlers.hpp"
#include "core/connection_export.hpp"
#include "http/json_body.hpp"
#include "logger_conf.hpp"
#include "models/connection.hpp"
#include "models/interchange.hpp"
#include "util/error.hpp"
#include "util/input_file.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace vexa::api::connection {

namespace {

namespace transfer = core::connection_export;
using Json = nlohmann::ordered_json;

//! What Python's decoder raises for a text that is not JSON.
class JSONDecodeError : public util::ValueError {
  public:
    using ValueError::ValueError;
};

http::Response import_answer(models::ConnectionsExport data, const OptionalText& password,
                             bool replace_auth_data) {
    return http::json_response(util::to_json(
        transfer::connection_import_all(std::move(data), password, replace_auth_data)));
}

// The interchange file at `path` as a JSON document; the file's faults are the request's
// unexpected errors.
Json read_document(const std::string& path) {
    const std::string text = util::read_file(path, util::k_interchange_file_limit);
    if (auto bad = util::utf8_decode_error(text)) throw util::UnicodeDecodeError(*bad);
    http::JsonBody parsed = http::parse_json_body(text);
    if (auto* syntax = std::get_if<http::JsonSyntaxError>(&parsed)) {
        throw JSONDecodeError(syntax->message + " (char " + std::to_string(syntax->position) + ")");
    }
    if (std::holds_alternative<http::UnreadableBody>(parsed)) {
        throw JSONDecodeError("the document is nested too deeply");
    }
    return std::move(std::get<Json>(parsed));
}

}  // namespace

http::Response connection_export_all(const OptionalText& password) {
    return http::json_response(util::to_json(transfer::connection_export_all(password)));
}

http::Response connection_export_file(const std::string& file_path, const OptionalText& password) {
    const models::ConnectionsExport document = transfer::connection_export_all(password);
    models::export_result(document, file_path);
    return http::json_response({{"status", "ok"}});
}

http::Response connection_import_all(const models::ConnectionsExport& data,
                                     const OptionalText& password, bool replace_auth_data) {
    return import_answer(data, password, replace_auth_data);
}

http::Response connection_import_file(const std::string& file_path, const OptionalText& password,
                                      bool load_auth_data, bool replace_auth_data) {
    const Json document = read_document(file_path);
    // Its credential secrets are under the export key, never in the clear.
    debug_log(document);
    auto data = util::from_json<models::ConnectionsExport>(document);
    if (!load_auth_data) data.auth = std::nullopt;
    return import_answer(std::move(data), password, replace_auth_data);
}

}  // namespace vexa::api::connection

// Export and import of the stored connections as one interchange document
// (core/connection_export.hpp), as an answer or a file.

#include <optional>
#include <string>

#include "api/connection_handlers.hpp"
#include "api/interchange_file.hpp"
#include "catalogue/connection_export.hpp"
#include "catalogue/interchange_file.hpp"
#include "logger_conf.hpp"
#include "models/connection.hpp"
#include "models/interchange.hpp"
#include "util/error.hpp"
#include "util/record.hpp"
#include "xmla/endpoint.hpp"

namespace vexa::api::connection {

namespace {

namespace transfer = catalogue::connection_export;
using Json = nlohmann::ordered_json;

// An import may replace the credential items that the engine objects of the cubes served for
// connections hold: every such cube is built anew, also after an import that failed half way.
http::Response import_answer(models::ConnectionsExport data, const OptionalText& password,
                             bool replace_auth_data) {
    transfer::ConnectionsImport imported;
    try {
        imported = transfer::connection_import_all(std::move(data), password, replace_auth_data);
    } catch (...) {
        xmla::conn_backend_cache().clear();
        throw;
    }
    xmla::conn_backend_cache().clear();
    return http::json_response(util::to_json(imported));
}

}  // namespace

http::Response connection_export_all(const OptionalText& password) {
    return http::json_response(util::to_json(transfer::connection_export_all(password)));
}

http::Response connection_export_file(const std::string& file_path, const OptionalText& password) {
    const models::ConnectionsExport document = transfer::connection_export_all(password);
    catalogue::export_result(document, file_path);
    return http::json_response({{"status", "ok"}});
}

http::Response connection_import_all(const models::ConnectionsExport& data,
                                     const OptionalText& password, bool replace_auth_data) {
    return import_answer(data, password, replace_auth_data);
}

http::Response connection_import_file(const std::string& file_path, const OptionalText& password,
                                      bool load_auth_data, bool replace_auth_data) {
    const Json document = read_interchange_document(file_path);
    // Its credential secrets are under the export key, never in the clear.
    debug_log(document);
    auto data = util::from_json<models::ConnectionsExport>(document);
    if (!load_auth_data) data.auth = std::nullopt;
    return import_answer(std::move(data), password, replace_auth_data);
}

}  // namespace vexa::api::connection

/*
 * Serves a cube that is always empty while still insisting on a valid connection. The constructor
 * does the real work: it loads the connection stored under the model key and narrows it to the
 * Foresight engine type. The query methods never consult that connection, which is only handed out
 * through its accessor. The registry's factory builds each backend, so a failed load surfaces
 * there.
 */
#include "olap/foresight_backend.hpp"

#include <utility>

#include "catalogue/connection_store.hpp"
#include "logger_conf.hpp"
#include "sqlengines/foresight.hpp"
#include "util/error.hpp"
#include "xmla/err_handling.hpp"

namespace vexa::olap {

ForesightBackend::ForesightBackend(std::string model_key) : XMLABackend(std::move(model_key)) {
    std::shared_ptr<core::Connection> loaded =
        catalogue::connection_store::load_instance({.key = this->model_key()});
    if (!loaded) throw xmla::XMLAError("Соединение не найдено", "404");
    connection_ = std::dynamic_pointer_cast<sqlengines::EngineConnectionForesight>(loaded);
    // From here on connection_ is never null, which connection() relies on when it dereferences
    // it.
    if (!connection_) throw util::ValueError("The connection is no Foresight connection");
}

ForesightBackend::~ForesightBackend() = default;

std::optional<std::vector<data::Value>> ForesightBackend::get_values(const mdxparse::Item&,
                                                                     const mdxparse::MDFilter&) {
    // An engaged optional holding an empty list, unlike the nullopt of the two data methods.
    return std::vector<data::Value>();
}

std::optional<std::int64_t> ForesightBackend::get_count(const mdxparse::Item&) { return 0; }

std::optional<data::Batch> ForesightBackend::get_table_data(const mdxparse::Query& mdx_query) {
    return log_params(
        "ForesightBackend.get_table_data",
        []() -> std::optional<data::Batch> { return std::nullopt; }, *this, mdx_query);
}

std::optional<data::Batch> ForesightBackend::get_data(const mdxparse::Query&) {
    // Whatever update_meta throws reaches the caller instead of the empty answer.
    update_meta();
    return std::nullopt;
}

std::string log_repr(const ForesightBackend& backend) {
    return xmla::backend_repr("ForesightBackend", backend);
}

void register_foresight_backend() {
    xmla::register_xmla_backend(
        {.name = std::string(ForesightBackend::k_name),
         .class_name = "ForesightBackend",
         .make = [](const std::string& model_key) -> std::shared_ptr<xmla::XMLABackend> {
             return std::make_shared<ForesightBackend>(model_key);
         }});
}

}  // namespace vexa::olap

/*
 * Base behaviour of an OLAP backend, plus the registry through which backend classes are found by
 * name. The metadata getters first run the virtual update_meta() and then return a reference to
 * the container, so a derived class that overrides only the loading gets working getters. The
 * query operations give no value here, except exec_dax(), which throws. Registration fills one
 * process-wide ordered map, which the lookup and the name listing read.
 */
#include "xmla/backend.hpp"

#include <cstdio>

#include "core/common.hpp"
#include "logger_conf.hpp"
#include "xmla/err_handling.hpp"

namespace vexa::xmla {

namespace {

std::string object_repr(std::string_view class_name, const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return "<" + std::string(class_name) + " object at " + text + ">";
}

// Built on the first call, so even a registration made during static initialisation would find a
// constructed map.
util::OrderedMap<BackendClass>& classes() {
    static util::OrderedMap<BackendClass> registry;
    return registry;
}

}  // namespace

XMLABackend::XMLABackend(std::string model_key) : model_key_(std::move(model_key)) {}

XMLABackend::~XMLABackend() = default;

// The containers are emptied, not replaced: a reference from a getter stays bound to the live
// container, but whatever it pointed to inside is gone.
void XMLABackend::clear() {
    members.clear();
    measures.clear();
    tables.clear();
}

void XMLABackend::update_meta(bool) {}

void XMLABackend::disconnect() {}

const std::vector<PivotItem>& XMLABackend::get_members() {
    update_meta();
    return members;
}

const util::OrderedMap<MeasureItem>& XMLABackend::get_measures() {
    update_meta();
    return measures;
}

const std::vector<std::string>& XMLABackend::get_tables() {
    update_meta();
    return tables;
}

std::optional<std::vector<data::Value>> XMLABackend::get_values(const mdxparse::Item&,
                                                                const mdxparse::MDFilter&) {
    return std::nullopt;
}

std::optional<std::int64_t> XMLABackend::get_count(const mdxparse::Item&) { return std::nullopt; }

std::optional<data::Batch> XMLABackend::get_table_data(const mdxparse::Query&) {
    return std::nullopt;
}

std::optional<data::Batch> XMLABackend::get_data(const mdxparse::Query&) { return std::nullopt; }

std::optional<data::Batch> XMLABackend::exec_dax(const std::string&) {
    throw XMLAError("DAX not supported", "404");
}

void register_xmla_backend(BackendClass backend_class) {
    debug_log("Registering XMLA backend " + backend_class.class_name);
    debug_log("  " + backend_class.name);
    // The key is copied out first because the whole entry, its name included, is moved into the
    // map by the same call.
    std::string name = backend_class.name;
    classes().insert_or_assign(std::move(name), std::move(backend_class));
}

std::optional<BackendClass> get_backend_class(std::string_view name) {
    return core::get_named_class("XMLABackend", &classes(), name);
}

std::vector<std::string> backend_names() {
    std::vector<std::string> names;
    for (const auto& [name, entry] : classes()) names.push_back(name);
    return names;
}

std::string backend_repr(std::string_view class_name, const XMLABackend& backend) {
    return object_repr(class_name, &backend);
}

}  // namespace vexa::xmla

// Defined here because object_repr() has internal linkage and can be named only within this
// translation unit.
std::string mdxparse::log_repr(const Query& query) {
    return vexa::xmla::object_repr("mdx.Query", &query);
}

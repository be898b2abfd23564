// The rowsets that describe the server rather than the cube: the catalog, the data source, the
// literals and the server properties. Their answers are the same for every backend; only the
// data source's URL names the backend's key.

#include "vexa_config.hpp"
#include "xmla/backend.hpp"
#include "xmla/common.hpp"
#include "xmla/restrictions.hpp"
#include "xmla/schema.hpp"
#include "xmla/schema_rows.hpp"

namespace vexa::xmla::schema_rows {

namespace {

constexpr std::string_view k_data_source_name = "Ondrel Data Proxy";

}  // namespace

std::string bracket(std::string_view name) {
    std::string text;
    text.reserve(name.size() + 2);
    text += '[';
    text += name;
    text += ']';
    return text;
}

// The catalog restriction narrows nothing: the one catalog is always answered.
std::vector<Record> catalogs(XMLABackend&, const Restrictions&) {
    const std::string catalog(CATALOG_NAME);
    return {{{"CATALOG_NAME", catalog},
             {"DESCRIPTION", catalog + " ROLAP"},
             {"ROLES", std::string("*")},
             {"DATE_MODIFIED", xml_now()},
             {"COMPATIBILITY_LEVEL", std::int64_t{1600}},
             {"TYPE", std::int64_t{2}},
             {"VERSION", std::int64_t{1}},
             {"DATABASE_ID", catalog},
             {"CLIENTCACHEREFRESHPOLICY", std::int64_t{0}}}};
}

std::vector<Record> data_sources(XMLABackend& backend, const Restrictions&) {
    // The service listens on the loopback address only, so that is the host of its URL.
    const std::string url =
        "http://127.0.0.1:" + std::to_string(settings()->port) + "/xmla/" + backend.model_key();
    // DataSourceInfo: olap4j reads it as a text before every later request and fails on a
    // missing one; it must name no other vendor's provider, on which the driver changes what
    // it sends.
    return {{{"DataSourceName", std::string(k_data_source_name)},
             {"DataSourceDescription", std::string(k_data_source_name)},
             {"URL", url},
             {"DataSourceInfo", std::string("Provider=VEXA")},
             {"ProviderName", std::string(CATALOG_NAME)},
             {"ProviderType", std::string("MDP")},
             {"AuthenticationMode", std::string("Unauthenticated")}}};
}

// The LiteralName restriction narrows nothing.
std::vector<Record> literals(XMLABackend&, const Restrictions&) {
    std::vector<Record> rows;
    rows.reserve(literal_table().size());
    for (const Literal& literal : literal_table()) {
        rows.push_back(
            {{"LiteralName", std::string(literal.name)},
             {"LiteralValue", std::string(literal.value)},
             {"LiteralInvalidChars", std::string(literal.invalid_chars)},
             {"LiteralInvalidStartingChars", std::string(literal.invalid_starting_chars)},
             {"LiteralMaxLength", literal.max_length},
             {"LiteralNameEnumValue", literal.enum_value}});
    }
    return rows;
}

std::vector<Record> discover_properties(XMLABackend&, const Restrictions& restrictions) {
    std::vector<Record> rows;
    for (ServerProperty& property : server_property_table()) {
        const std::string name(property.name);
        if (!restrictions.check("PropertyName", name)) continue;
        Record row = {{"PropertyName", name},
                      {"PropertyDescription", name},
                      {"PropertyType", std::string(property.type)},
                      {"PropertyAccessType", std::string("ReadWrite")},
                      {"IsRequired", std::string("false")}};
        if (property.value) row.emplace_back("Value", std::move(*property.value));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace vexa::xmla::schema_rows

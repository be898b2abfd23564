/*
 * Turns a parsed Discover element into a response tree: it reads the request, looks up the schema
 * by name, then wraps that schema's XSD and rows. Every failure leaves as an exception.
 */
#include "xmla/discover_handler.hpp"

#include "console.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"
#include "xmla/endpoint.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/restrictions.hpp"
#include "xmla/rowset.hpp"
#include "xmla/schema.hpp"

namespace vexa::xmla {

ContentPtr discover_exec(const xml::Element& content, XMLABackend& backend) {
    debug_log("Discover exec:");
    const std::optional<xml::Element> request_type = content.child("RequestType");
    if (!request_type) throw util::ValueError("The Discover request has no RequestType");
    // A RequestType without text gets past the check above as an empty name and is left to the
    // look-up.
    const std::string name = request_type->text().value_or("");
    print_line(name);
    // The restrictions are read before the name is looked at, so a request without them fails
    // alike for every name.
    const Restrictions restrictions = Restrictions::from(content.child("Restrictions"));
    const SchemaBase* schema = find_schema(name);
    if (schema == nullptr) throw XMLAError("Unsupported Discover request " + name, "11");
    debug_log("Schema request: " + name);
    // C++ leaves the order of these two argument calls open, so neither may rely on the other
    // having run.
    ContentPtr rowset = rowset_response(schema->get_xsd(), schema->get_data(backend, restrictions));
    return nested({{.name = "DiscoverResponse", .namespaces = main_ns_map()}, {.name = "return"}},
                  std::move(rowset));
}

void init_discover() { set_discover_handler(discover_exec); }

}  // namespace vexa::xmla

#include "xmla/request.hpp"

#include <libxml/parser.h>

#include "util/error.hpp"
#include "util/text_forms.hpp"

namespace vexa::xmla {

SoapRequest read_request(std::string_view body) {
    SoapRequest request;
    // Clients send statements in CDATA sections; as text they read like any other.
    request.document = xml::parse_document(body, XML_PARSE_NOCDATA);
    const xml::Element envelope = *request.document.root();
    const std::optional<xml::Element> soap_body = envelope.child("Body");
    if (!soap_body) throw util::ValueError("The SOAP envelope has no Body");
    const std::vector<xml::Element> requests = soap_body->children();
    if (requests.empty()) throw util::ValueError("The SOAP Body holds no request");
    request.content = requests.front();
    const std::optional<xml::Element> header = envelope.child("Header");
    request.begin_session = header && header->child("BeginSession");
    return request;
}

std::optional<std::string> format_text(const xml::Element& request) {
    const std::optional<xml::Element> format = request.descendant("Format");
    if (!format) return std::nullopt;
    return format->text().value_or("");
}

models::MDFormat format_of(const std::optional<std::string>& text) {
    return text && util::py_lower(*text) == "tabular" ? models::MDFormat::Tabular
                                                      : models::MDFormat::Multidimensional;
}

}  // namespace vexa::xmla

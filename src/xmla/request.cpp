#include "xmla/request.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>

#include "util/error.hpp"
#include "util/text_forms.hpp"

namespace vexa::xmla {

namespace {

// A SOAP message must not contain a document type declaration: its entities would stay
// unexpanded here (they are never substituted) and change what the message says when it is
// written back. Refused as a message that does not parse.
void refuse_document_type(const xml::Document& document, std::string_view body) {
    const xmlDoc* doc = document.get();
    if (doc->intSubset == nullptr && doc->extSubset == nullptr) return;
    const std::size_t at = std::min(body.find("<!DOCTYPE"), body.size());
    const int line = 1 + static_cast<int>(std::count(body.begin(), body.begin() + at, '\n'));
    throw xml::XMLSyntaxError({{.level = xml::k_level_fatal,
                                .domain = XML_FROM_PARSER,
                                .code = XML_ERR_NOT_STANDALONE,
                                .line = line,
                                .column = 1,
                                .message = "A SOAP message must not contain a document type "
                                           "declaration"}});
}

}  // namespace

SoapRequest read_request(std::string_view body) {
    SoapRequest request;
    // Clients send statements in CDATA sections; as text they read like any other.
    request.document = xml::parse_document(body, XML_PARSE_NOCDATA);
    refuse_document_type(request.document, body);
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

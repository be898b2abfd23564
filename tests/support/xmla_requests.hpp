#pragma once
// SOAP request documents of an XMLA client, for the tests that post them to the service's
// endpoints themselves: a Discover of one request type and an Execute of one statement, both
// on the catalog "VEXA".

#include <string>

namespace vexa::test {

//! `body` inside a SOAP envelope's Body.
inline std::string soap_envelope(const std::string& body) {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
           body + "</soap:Body></soap:Envelope>";
}

//! A Discover of `type` (such as "MDSCHEMA_CUBES") without restrictions.
inline std::string discover_request(const std::string& type) {
    return soap_envelope(
        "<Discover xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><RequestType>" + type +
        "</RequestType><Restrictions/><Properties><PropertyList><Catalog>VEXA</Catalog>"
        "</PropertyList></Properties></Discover>");
}

//! An Execute of `statement` (its & and < escaped) in the statement format `format`
//! ("Multidimensional" or "Tabular").
inline std::string execute_request(const std::string& statement,
                                   const std::string& format = "Multidimensional") {
    std::string escaped;
    for (const char c : statement) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else
            escaped += c;
    }
    return soap_envelope(
        "<Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><Command><Statement>" + escaped +
        "</Statement></Command><Properties><PropertyList><Catalog>VEXA</Catalog><Format>" + format +
        "</Format></PropertyList></Properties></Execute>");
}

}  // namespace vexa::test

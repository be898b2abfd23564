// SOAP Faults: the document byte for byte, its log line, and the route layer's mapping of
// failures to codes.

#include "xmla/err_handling.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/exceptions.hpp"
#include "support/log_capture.hpp"
#include "util/error.hpp"
#include "xml/document.hpp"

namespace {

namespace xmla = vexa::xmla;
using vexa::test::LogCaptureTest;

// Adds nothing to the capture fixture; messages() returns the log lines written during the test,
// the newest last.
class SoapFaultTest : public LogCaptureTest {};

// Code and description each appear twice, as elements and as attributes of Error, and clients may
// read either. Comparing the whole text also fixes the indentation and the final line break.
TEST_F(SoapFaultTest, FaultDocumentIsWrittenExactlyAndLogged) {
    EXPECT_EQ(xmla::soap_error("13", "x"),
              "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
              "  <soap:Body>\n"
              "    <soap:Fault>\n"
              "      <faultcode>13</faultcode>\n"
              "      <faultstring>x</faultstring>\n"
              "      <faultactor>VEXA OLAP Proxy</faultactor>\n"
              "      <detail>\n"
              "        <Error ErrorCode=\"13\" Description=\"x\" Source=\"VEXA OLAP Proxy\" "
              "HelpFile=\"\"/>\n"
              "      </detail>\n"
              "    </soap:Fault>\n"
              "  </soap:Body>\n"
              "</soap:Envelope>\n");
    const auto lines = messages();
    // Has to stop the test, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERROR - Error code=13 message=x");
}

TEST_F(SoapFaultTest, CyrillicDescriptionIsReferencedInTheDocumentAndKeptInTheLog) {
    const std::string text = xmla::soap_error("404", "Соединение не найдено");
    // The first letter is U+0421, decimal 1057. The space between the words stays a plain space.
    const std::string refs =
        "&#1057;&#1086;&#1077;&#1076;&#1080;&#1085;&#1077;&#1085;&#1080;&#1077; &#1085;&#1077; "
        "&#1085;&#1072;&#1081;&#1076;&#1077;&#1085;&#1086;";
    // Element text and attribute value are escaped separately, so both are checked.
    EXPECT_NE(text.find("<faultstring>" + refs + "</faultstring>"), std::string::npos) << text;
    EXPECT_NE(text.find("Description=\"" + refs + "\""), std::string::npos) << text;
    for (const char c : text) EXPECT_LT(static_cast<unsigned char>(c), 128U);
    EXPECT_EQ(messages().back(), "ERROR - Error code=404 message=Соединение не найдено");
}

TEST_F(SoapFaultTest, RouteLayerMapsEachFailureToItsCode) {
    const vexa::http::Layer layer = xmla::xmla_route_layer();
    const auto fault_of = [&](const std::function<void()>& fail) {
        vexa::http::Request request;
        // fail() throws in every case below, so the empty response after it is there only to
        // satisfy the return type. The layer has to catch the exception and answer with status
        // 200.
        const vexa::http::Response response =
            layer(request, [&](vexa::http::Request&) -> vexa::http::Response {
                fail();
                return {};
            });
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.headers.get("Content-Type"), "text/xml; charset=utf-8");
        const vexa::xml::Document doc = vexa::xml::parse_document(response.body);
        const auto fault = doc.root()->child("Body")->child("Fault");
        return std::pair(*fault->child("faultcode")->text(), *fault->child("faultstring")->text());
    };
    using Fault = std::pair<std::string, std::string>;
    EXPECT_EQ(fault_of([] { (void)vexa::xml::parse_document("abc"); }),
              Fault("3",
                    "Error parsing query <string>:1:1:FATAL:PARSER:ERR_DOCUMENT_EMPTY: Start tag "
                    "expected, '<' not found"));
    // An XMLAError is the one type here that chooses its own code; note that the text is its first
    // argument and the code its second.
    EXPECT_EQ(fault_of([] { throw xmla::XMLAError("no such rowset", "11"); }),
              Fault("11", "no such rowset"));
    // A KeyError's text is the key in quotes, so a missing element reads as 'Body' in the fault.
    EXPECT_EQ(fault_of([] { throw vexa::util::KeyError("Body"); }), Fault("13", "'Body'"));
    EXPECT_EQ(fault_of([] { throw vexa::util::HttpError(404, "Model not found"); }),
              Fault("13", "404: Model not found"));
    EXPECT_EQ(fault_of([] { throw std::runtime_error("boom"); }), Fault("13", "boom"));
    // A text XML cannot hold does not break the fault itself.
    EXPECT_EQ(fault_of([] { throw std::runtime_error(std::string("bad\x01\xff")); }),
              Fault("13", "bad??"));
}

}  // namespace

// libFuzzer entry: any bytes as the body of an XMLA request. Reading must either give a request
// or refuse with the reader's own errors; the document, written back through the service's
// writer, must parse again (a subtree alone need not: it may use prefixes declared above it).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/error.hpp"
#include "xml/document.hpp"
#include "xml/writer.hpp"
#include "xmla/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        const vexa::xmla::SoapRequest request = vexa::xmla::read_request(body);
        (void)vexa::xmla::format_of(vexa::xmla::format_text(request.content));
        vexa::xml::Writer out;
        try {
            vexa::xml::write_element(out, *request.document.root());
        } catch (const vexa::util::ValueError&) {
            return 0;  // a name the ASCII writer cannot write (non-ASCII letters)
        }
        out.finish();
        if (!vexa::xml::parse(out.take()).well_formed()) std::abort();
    } catch (const vexa::xml::XMLSyntaxError&) {
    } catch (const vexa::util::ValueError&) {
    }
    return 0;
}

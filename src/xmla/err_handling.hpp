#pragma once
// The one way the XMLA server fails: every failure on the XMLA road becomes a SOAP 1.1 Fault
// document answered with status 200, never an HTTP error. XMLAError carries an XMLA error code;
// soap_error builds the Fault; xmla_route_layer is the funnel a route table of the XMLA server
// puts around its routes, so that whatever a route throws, its parameter refusals included,
// is answered as a Fault.
//
// Everything here keeps no state and may be called from any thread.

#include <source_location>
#include <string>
#include <string_view>

#include "http/pipeline.hpp"
#include "util/error.hpp"
#include "xml/issue.hpp"

namespace vexa::xmla {

//! An XMLA error with its code ("3", "11", "13", "200", "400", "404"); what() is the message.
class XMLAError : public util::Error {
  public:
    XMLAError(std::string message, std::string code,
              std::source_location where = std::source_location::current());

    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const std::string& code() const noexcept { return code_; }

  private:
    std::string message_;
    std::string code_;
};

//! The Fault document of `code` and `desc` (faultcode, faultstring, faultactor, detail/Error),
//! in the text form of answers. Logs "Error code=<code> message=<desc>" at error level first.
[[nodiscard]] std::string soap_error(std::string_view code, std::string_view desc);

//! The Fault answer: status 200, text/xml, soap_error(code, desc).
[[nodiscard]] http::Response soap_error_response(std::string_view code, std::string_view desc);

//! The fault text of a document that did not parse: "Error parsing query " and the first fatal
//! issue of `error`, else its first issue, as "<string>:LINE:COLUMN:LEVEL:DOMAIN:TYPE: message".
[[nodiscard]] std::string parse_fault_text(const xml::XMLSyntaxError& error);

//! The route layer of the XMLA endpoint's table: answers what the route throws as a Fault, in
//! this order: a document that did not parse, "3"; an XMLAError, its own code and message; any
//! other error (a refused parameter, a KnownError, an HTTP error), "13" and its text. The trace
//! of each is logged at info level first. A cancelled request passes through.
[[nodiscard]] http::Layer xmla_route_layer();

}  // namespace vexa::xmla

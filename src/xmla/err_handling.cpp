/*
 * Turns what a route throws into a SOAP Fault answer. xmla_route_layer wraps the next handler and
 * picks a code for the exception; the text then passes through fault_text, soap_error_response and
 * soap_error, which logs it and writes the XML. The trace is logged before the Fault is built, so
 * it is kept even if building fails.
 */
#include "xmla/err_handling.hpp"

#include <exception>

#include "http/exceptions.hpp"
#include "logger_conf.hpp"
#include "util/cancel.hpp"
#include "xml/writer.hpp"
#include "xmla/common.hpp"

namespace vexa::xmla {

// The base class is initialised before the members, so it takes copies of both strings; only
// afterwards are the parameters moved into the fields.
XMLAError::XMLAError(std::string message, std::string code, std::source_location where)
    : util::Error(where, {message, code}, message),
      message_(std::move(message)),
      code_(std::move(code)) {}

std::string soap_error(std::string_view code, std::string_view desc) {
    error_log("Error code=" + std::string(code) + " message=" + std::string(desc));
    xml::Writer out;
    out.start_element("soap:Envelope");
    out.namespace_declaration(soap_prefix, soap_ns);
    out.start_element("soap:Body");
    out.start_element("soap:Fault");
    out.text_element("faultcode", code);
    out.text_element("faultstring", desc);
    out.text_element("faultactor", SOAP_ACTOR);
    out.start_element("detail");
    out.start_element("Error");
    out.attribute("ErrorCode", code);
    out.attribute("Description", desc);
    out.attribute("Source", SOAP_ACTOR);
    out.attribute("HelpFile", "");
    // These five calls close Error, detail, Fault, Body and Envelope, innermost first.
    out.end_element();
    out.end_element();
    out.end_element();
    out.end_element();
    out.end_element();
    out.finish();
    return out.take();
}

http::Response soap_error_response(std::string_view code, std::string_view desc) {
    return http::Response::xml(soap_error(code, desc));
}

std::string parse_fault_text(const xml::XMLSyntaxError& error) {
    const xml::Issue* chosen = xml::leading_issue(error.issues());
    return "Error parsing query " + (chosen ? xml::issue_text(*chosen) : std::string(error.what()));
}

namespace {

void log_trace(const std::exception& error) {
    info_log(util::trace_lines(util::describe(error).frames));
}

// A text that the writer takes: bytes that are not UTF-8 or characters XML refuses would make
// the Fault itself fail, so they are replaced.
std::string fault_text(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    // A throwaway writer finds out whether the text would be accepted; an element is opened first
    // so that the text has a place to go.
    xml::Writer probe;
    probe.start_element("t");
    try {
        probe.text(text);
        return std::string(text);
    } catch (const util::ValueError&) {
    }
    // Once a text is refused, its valid non-ASCII characters go too, byte by byte: a two-byte
    // letter becomes two question marks.
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        clean += (byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte >= 0x80 ? '?' : c;
    }
    return clean;
}

}  // namespace

http::Layer xmla_route_layer() {
    return [](http::Request& request, const http::Handler& next) -> http::Response {
        // XMLAError is also a std::exception, so the general handler comes last; placed earlier it
        // would replace the error's own code with 13.
        try {
            return next(request);
        } catch (const util::Cancelled&) {
            throw;
        } catch (const xml::XMLSyntaxError& error) {
            log_trace(error);
            return soap_error_response("3", fault_text(parse_fault_text(error)));
        } catch (const XMLAError& error) {
            log_trace(error);
            return soap_error_response(error.code(), fault_text(error.message()));
        } catch (const std::exception& error) {
            log_trace(error);
            return soap_error_response("13", fault_text(error.what()));
        }
    };
}

}  // namespace vexa::xmla

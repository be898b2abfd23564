#pragma once
// Internals shared by the readers of src/xml; nothing outside src/xml includes this.

#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml/issue.hpp"

namespace vexa::xml::detail {

//! The options of every parse: XML_PARSE_NONET and the caller's `extra` (XML_PARSE_NOCDATA,
//! XML_PARSE_NOBLANKS...). Throws std::invalid_argument for the options that would substitute
//! entities, load or validate against a DTD, include other documents or lift the limits
//! (NOENT, DTDLOAD, DTDATTR, DTDVALID, XINCLUDE, HUGE). Prepares libxml2 on first use.
int parse_options(int extra);

//! Collects what libxml2 reports on this thread while it lives: it installs this thread's
//! structured error handler (libxml2 keeps one per thread) and silences the generic one, and
//! puts back what was there before when it goes. One scope around each call into the parser.
class ErrorScope {
  public:
    explicit ErrorScope(std::vector<Issue>& issues);
    ~ErrorScope();
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;

  private:
    static void receive(void* issues, xmlErrorPtr error);

    std::vector<Issue>& issues_;
    xmlStructuredErrorFunc old_structured_;
    void* old_structured_context_;
    xmlGenericErrorFunc old_generic_;
    void* old_generic_context_;
};

//! Whether any issue is an error (level ERROR or FATAL).
bool has_error(const std::vector<Issue>& issues);

//! A libxml2 text as a view; empty for null.
inline std::string_view view(const xmlChar* text) {
    return text == nullptr ? std::string_view() : reinterpret_cast<const char*>(text);
}

//! The attribute `local_name` in `namespace_uri` (empty: none) of the element `node`, as
//! written, entity references left as "&name;"; none when absent.
std::optional<std::string> attribute_of(const xmlNode* node, std::string_view local_name,
                                        std::string_view namespace_uri);

}  // namespace vexa::xml::detail

/*
 * Screens parse options, gathers what libxml2 reports into a vector and reads attribute values off
 * its tree. A parse first takes its options from parse_options, which also sets the library up,
 * then keeps an ErrorScope alive around the libxml2 call while receive fills the caller's vector;
 * has_error judges that vector afterwards. The handlers are per-thread state of libxml2, so nested
 * scopes must end in reverse order, on the thread that made them.
 */
#include "xml/detail.hpp"

#include <libxml/globals.h>
#include <libxml/parser.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace vexa::xml::detail {

namespace {

// Each of these makes the parser fetch, substitute or expand what a document points at, or
// lifts the depth and size limits that keep a hostile document small.
constexpr int k_forbidden = XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR |
                            XML_PARSE_DTDVALID | XML_PARSE_XINCLUDE | XML_PARSE_HUGE;

// A real function is needed here: given a null handler, libxml2 goes back to its default one,
// which prints to stderr.
void silent(void*, const char*, ...) {}

}  // namespace

int parse_options(int extra) {
    if ((extra & k_forbidden) != 0) {
        throw std::invalid_argument(
            "XML parse options that load, substitute or lift limits are not allowed");
    }
    // libxml2 must be set up once before threads parse.
    static std::once_flag ready;
    // Threads arriving during the first call wait here until the setup is done.
    std::call_once(ready, [] { xmlInitParser(); });
    return XML_PARSE_NONET | extra;
}

// The old handlers are saved in the initializers, before the body replaces them. The vector is
// held by reference and must outlive the scope.
ErrorScope::ErrorScope(std::vector<Issue>& issues)
    : issues_(issues),
      old_structured_(xmlStructuredError),
      old_structured_context_(xmlStructuredErrorContext),
      old_generic_(xmlGenericError),
      old_generic_context_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(&issues_, receive);
    xmlSetGenericErrorFunc(nullptr, silent);
}

ErrorScope::~ErrorScope() {
    xmlSetStructuredErrorFunc(old_structured_context_, old_structured_);
    xmlSetGenericErrorFunc(old_generic_context_, old_generic_);
}

void ErrorScope::receive(void* issues, xmlErrorPtr error) {
    if (error == nullptr) return;
    std::string_view message = error->message != nullptr ? error->message : "";
    if (message.ends_with('\n')) message.remove_suffix(1);
    // Nothing may leave a C callback; without memory the issue is lost, and the parse fails on
    // its own.
    try {
        // For parser errors libxml2 keeps the column in int2.
        static_cast<std::vector<Issue>*>(issues)->push_back(Issue{.level = error->level,
                                                                  .domain = error->domain,
                                                                  .code = error->code,
                                                                  .line = error->line,
                                                                  .column = error->int2,
                                                                  .message = std::string(message)});
    } catch (...) {
    }
}

std::optional<std::string> attribute_of(const xmlNode* node, std::string_view local_name,
                                        std::string_view namespace_uri) {
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
        const std::string_view ns = attr->ns == nullptr ? "" : view(attr->ns->href);
        if (view(attr->name) != local_name || ns != namespace_uri) continue;
        std::string value;
        // References split a value into several nodes: "a&x;b" is text, reference, text, and is
        // joined back to "a&x;b". Without child nodes the value is "", distinct from none.
        for (const xmlNode* part = attr->children; part != nullptr; part = part->next) {
            if (part->type == XML_ENTITY_REF_NODE) {
                value += '&';
                value += view(part->name);
                value += ';';
            } else {
                value += view(part->content);
            }
        }
        return value;
    }
    return std::nullopt;
}

// False for an empty list, so callers must also check that a document came back.
bool has_error(const std::vector<Issue>& issues) {
    return std::any_of(issues.begin(), issues.end(), [](const Issue& i) { return i.is_error(); });
}

}  // namespace vexa::xml::detail

#pragma once
// What libxml2 reports while it reads a document: one Issue per warning or error, in the order
// reported, with the library's own level, domain and code, and the names that go with them, so
// that a caller can show them as lines of the form
//     <string>:LINE:COLUMN:LEVEL:DOMAIN:TYPE: message
// (issue_text), and XMLSyntaxError, the error a document that is not well-formed raises.
//
// Not every problem is fatal to libxml2: an undeclared namespace prefix is an ERROR after which
// the parse goes on. Readers here count any issue of level ERROR or FATAL as a failure.
//
// Plain values; the functions are thread-safe.

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vexa::xml {

//! libxml2's levels (xmlErrorLevel).
inline constexpr int k_level_warning = 1;
inline constexpr int k_level_error = 2;
inline constexpr int k_level_fatal = 3;

struct Issue {
    int level = 0;        //!< xmlErrorLevel: 1 warning, 2 error, 3 fatal
    int domain = 0;       //!< xmlErrorDomain (1 parser, 3 namespace, 8 input/output...)
    int code = 0;         //!< xmlParserErrors
    int line = 0;         //!< 1-based; 0 when libxml2 knows none
    int column = 0;       //!< libxml2's column (its int2), 1-based; 0 when it knows none
    std::string message;  //!< libxml2's text without its final line break

    [[nodiscard]] bool is_error() const { return level >= k_level_error; }
    friend bool operator==(const Issue&, const Issue&) = default;
};

//! "NONE", "WARNING", "ERROR", "FATAL"; empty for another number.
[[nodiscard]] std::string_view level_name(int level);
//! The xmlErrorDomain name without "XML_FROM_" ("PARSER", "NAMESPACE", "IO"); empty for a number
//! libxml2 2.9.14 does not define.
[[nodiscard]] std::string_view domain_name(int domain);
//! The xmlParserErrors name without "XML_" ("ERR_UNDECLARED_ENTITY", "NS_ERR_UNDEFINED_NAMESPACE",
//! "IO_NETWORK_ATTEMPT"); empty for a number libxml2 2.9.14 does not define.
[[nodiscard]] std::string_view error_code_name(int code);

//! "SOURCE:LINE:COLUMN:LEVEL:DOMAIN:TYPE: message", e.g.
//! "<string>:1:13:ERROR:NAMESPACE:NS_ERR_UNDEFINED_NAMESPACE: Namespace prefix a on b is not
//! defined". A name this build does not know is written as its number.
[[nodiscard]] std::string issue_text(const Issue& issue, std::string_view source = "<string>");

//! The issue a report of a failed parse names: the first of level FATAL, else the first; none
//! for no issues.
[[nodiscard]] const Issue* leading_issue(const std::vector<Issue>& issues);

//! A document that is not well-formed (or a namespace error in it). Its text is the message of
//! the first error followed by ", line L, column C" where libxml2 knows them; issues() holds
//! everything libxml2 reported during that parse.
class XMLSyntaxError : public util::Error {
  public:
    explicit XMLSyntaxError(std::vector<Issue> issues,
                            std::source_location where = std::source_location::current());
    const std::vector<Issue>& issues() const noexcept { return issues_; }

  private:
    std::vector<Issue> issues_;
};

}  // namespace vexa::xml

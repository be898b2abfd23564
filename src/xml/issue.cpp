/*
 * Turns libxml2's numbers for level, domain and code into text, and picks the issue that stands
 * for a failed parse. The lookups answer with an empty name for a number outside their tables, and
 * issue_text then writes the number instead. The exception's message and leading_issue choose
 * differently: the first takes the earliest error of either level, the second prefers a fatal one.
 */
#include "xml/issue.hpp"

#include <array>

namespace vexa::xml {

namespace {

// In the order of xmlErrorDomain, from XML_FROM_NONE (0) to XML_FROM_URI (30).
constexpr std::array<std::string_view, 31> k_domains = {
    "NONE",        "PARSER",   "TREE",     "NAMESPACE", "DTD",      "HTML",     "MEMORY",
    "OUTPUT",      "IO",       "FTP",      "HTTP",      "XINCLUDE", "XPATH",    "XPOINTER",
    "REGEXP",      "DATATYPE", "SCHEMASP", "SCHEMASV",  "RELAXNGP", "RELAXNGV", "CATALOG",
    "C14N",        "XSLT",     "VALID",    "CHECK",     "WRITER",   "MODULE",   "I18N",
    "SCHEMATRONV", "BUFFER",   "URI"};

constexpr std::array<std::string_view, 4> k_levels = {"NONE", "WARNING", "ERROR", "FATAL"};

std::string name_or_number(std::string_view name, int number) {
    return name.empty() ? std::to_string(number) : std::string(name);
}

// The first error, as the message of the exception.
std::string error_message(const std::vector<Issue>& issues) {
    for (const Issue& issue : issues) {
        if (!issue.is_error()) continue;
        std::string message = issue.message;
        if (issue.line > 0) {
            message += ", line " + std::to_string(issue.line);
            if (issue.column > 0) message += ", column " + std::to_string(issue.column);
        }
        return message;
    }
    // Reached when the list is empty or holds nothing above a warning.
    return "the XML text is not well-formed";
}

}  // namespace

std::string_view level_name(int level) {
    return level >= 0 && level < static_cast<int>(k_levels.size()) ? k_levels[level] : "";
}

std::string_view domain_name(int domain) {
    return domain >= 0 && domain < static_cast<int>(k_domains.size()) ? k_domains[domain] : "";
}

std::string issue_text(const Issue& issue, std::string_view source) {
    std::string text(source);
    text += ':' + std::to_string(issue.line) + ':' + std::to_string(issue.column) + ':';
    text += name_or_number(level_name(issue.level), issue.level) + ':';
    text += name_or_number(domain_name(issue.domain), issue.domain) + ':';
    text += name_or_number(error_code_name(issue.code), issue.code) + ": ";
    return text + issue.message;
}

// The base class is built before issues_, so the message is read from the list before it is moved
// away.
XMLSyntaxError::XMLSyntaxError(std::vector<Issue> issues, std::source_location where)
    : Error(where, {error_message(issues)}), issues_(std::move(issues)) {}

// The pointer refers into the caller's vector and lasts only as long as that element. For levels
// 1, 2, 3 it names the third.
const Issue* leading_issue(const std::vector<Issue>& issues) {
    for (const Issue& issue : issues) {
        if (issue.level == k_level_fatal) return &issue;
    }
    return issues.empty() ? nullptr : &issues.front();
}

}  // namespace vexa::xml

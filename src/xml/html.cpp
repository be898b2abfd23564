/*
 * Picks the encoding from the bytes themselves, then has libxml2 build the tree while its reports
 * collect in the same Parsed that is returned.
 */
#include "xml/html.hpp"

#include <libxml/HTMLparser.h>

#include <limits>

#include "util/error.hpp"
#include "util/utf8.hpp"
#include "xml/detail.hpp"

namespace vexa::xml {

Parsed parse_html(std::string_view text) {
    // libxml2 takes the length as an int, so this comes before the cast below.
    if (text.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw util::ValueError("an HTML text of 2 GiB or more cannot be read");
    }
    // The HTML parser's own option bits; none of them loads or substitutes anything.
    const int options = detail::parse_options(HTML_PARSE_RECOVER | HTML_PARSE_NOERROR |
                                              HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT);
    Parsed parsed;
    detail::ErrorScope scope(parsed.issues);
    // Null leaves the choice of encoding to the parser.
    const char* encoding = util::is_valid_utf8(text) ? "UTF-8" : nullptr;
    parsed.document = Document(
        htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, encoding, options));
    return parsed;
}

}  // namespace vexa::xml

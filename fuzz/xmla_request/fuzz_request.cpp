// libFuzzer entry: any bytes as the body of an XMLA request. Reading must either give a request
// or refuse with the reader's own errors; the document, written back through the service's
// writer, must parse again (a subtree alone need not: it may use prefixes declared above it).
// A Discover's restriction list is parsed and every restriction put through the tests the
// rowsets make of it: they answer or refuse with ValueError, and a value given passes check.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "xml/document.hpp"
#include "xml/writer.hpp"
#include "xmla/request.hpp"
#include "xmla/restrictions.hpp"

namespace {

void exercise_restrictions(const vexa::xml::Element& content) {
    const std::optional<vexa::xml::Element> element = content.child("Restrictions");
    if (!element) return;
    const vexa::xmla::Restrictions restrictions(*element);
    std::vector<std::string> keys;
    std::vector<vexa::xmla::Record> rows(1);
    bool all_given = true;
    for (const vexa::xmla::Restriction& restriction : restrictions) {
        keys.push_back(restriction.name());
        if (restrictions[restriction.name()] != &restriction) std::abort();
        for (const std::optional<std::string>& value : restriction) {
            if (value && !restrictions.check(restriction.name(), *value)) std::abort();
        }
        const std::optional<std::string> first = restriction.value();
        all_given = all_given && first.has_value();
        rows[0].emplace_back(restriction.name(),
                             first ? vexa::xmla::RowValue(*first) : vexa::xmla::RowValue(nullptr));
        try {
            (void)restrictions.check_bit(restriction.name(), 4);
        } catch (const vexa::util::ValueError&) {
        }
    }
    // The row of every restriction's first value passes unless one of them is the absent value.
    if (restrictions.filter_check(rows, keys).size() != (all_given ? 1U : 0U)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        const vexa::xmla::SoapRequest request = vexa::xmla::read_request(body);
        (void)vexa::xmla::format_of(vexa::xmla::format_text(request.content));
        exercise_restrictions(request.content);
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

/*
 * Writes a comparison source as text by walking the described members of whichever link the
 * variant holds; the append_value overloads choose between a quoted text and None. A string member
 * added to a link's description therefore appears without a change here.
 */
#include "models/compare.hpp"

#include <boost/mp11.hpp>

#include "util/text_forms.hpp"

namespace vexa::models {

namespace {

void append_value(std::string& out, const std::string& value) {
    util::append_py_repr(out, std::string_view(value));
}
void append_value(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        util::append_py_repr(out, std::string_view(*value));
    } else {
        out += util::k_py_none;
    }
}

// The fields of a link record in declaration order, each as name=value.
template <class Link>
std::string fields_text(const Link& link) {
    std::string out;
    using Members = boost::describe::describe_members<Link, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        // Empty only before the first member, so no blank leads: path='a.csv' setting_key=None
        // sheet_name=None.
        if (!out.empty()) out += ' ';
        out += member.name;
        out += '=';
        append_value(out, link.*member.pointer);
    });
    return out;
}

}  // namespace

std::string source_text(const CompareSource& source) {
    return std::visit([](const auto& link) { return fields_text(link); }, source);
}

}  // namespace vexa::models

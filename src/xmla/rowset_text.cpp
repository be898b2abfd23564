// The text forms of rowset values, apart from the writer: the restriction tests compare them
// too, and the fuzz program of requests takes them without the answer machinery.

#include <charconv>

#include "util/text_forms.hpp"
#include "xmla/rowset.hpp"

namespace vexa::xmla {

void append_scalar(std::string& out, const Scalar& value) {
    struct Append {
        std::string& out;
        void operator()(std::nullptr_t) const {}
        void operator()(const std::string& text) const { out += text; }
        void operator()(std::int64_t number) const {
            char buffer[24];
            const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
            out.append(buffer, end);
        }
        void operator()(double number) const { util::append_py_repr(out, number); }
        void operator()(bool flag) const { out += util::py_bool(flag); }
        void operator()(const util::DateTime& time) const {
            util::append_isoformat(out, time, ' ');
        }
    };
    std::visit(Append{out}, value);
}

std::string scalar_text(const Scalar& value) {
    std::string text;
    append_scalar(text, value);
    return text;
}

}  // namespace vexa::xmla

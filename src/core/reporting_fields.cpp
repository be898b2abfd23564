// Recording a run's failure and its column list.

#include <exception>

#include "core/recorded_fields.hpp"
#include "core/reporting.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"

namespace vexa::core {

namespace {

// The trace of the exception being handled, as a Python trace reads: the frames of our own
// code it passed, then the error's type and text.
std::string current_trace() {
    if (!std::current_exception()) return {};
    const util::ErrorInfo info = util::describe_current_exception();
    std::string out = "Traceback (most recent call last):\n";
    for (const std::string& line : util::trace_lines(info.frames)) {
        if (!line.empty()) out += line + "\n";
    }
    out += info.type_name;
    const std::string text = util::Error::args_str(info.args);
    if (!text.empty()) out += ": " + text;
    out += "\n";
    return out;
}

}  // namespace

void Reporter::set_error(std::optional<std::string_view> text) {
    info_log("report.error: " + (text ? std::string(*text) : std::string(util::k_py_none)));
    if (!text || text->empty()) return;
    error = std::string(*text);
    traceback = current_trace();
}

void Reporter::update_query_meta() {
    if (meta.empty() || !query_id) return;
    recorded_fields::record(*query_id, meta);
}

}  // namespace vexa::core

#include "util/error.hpp"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/c_handle.hpp"
#include "util/text_forms.hpp"

namespace vexa::util {

namespace {

// The name of the function in a compiler's pretty signature, such as "void ns::f(int) const":
// the return type, parameters and template bindings are dropped. A form it does not recognise
// (lambdas, for instance) is kept whole.
std::string short_function_name(std::string_view pretty) {
    if (auto with = pretty.find(" [with "); with != std::string_view::npos) {
        pretty = pretty.substr(0, with);
    }
    const auto close = pretty.rfind(')');
    // Only qualifiers (" const", " noexcept") may follow the parameters; anything else is a
    // lambda or a local class, kept whole.
    if (close == std::string_view::npos ||
        pretty.find_first_of(":<>", close) != std::string_view::npos) {
        return std::string(pretty);
    }
    int depth = 0;
    std::size_t open = std::string_view::npos;
    for (std::size_t i = close + 1; i-- > 0;) {
        if (pretty[i] == ')') ++depth;
        if (pretty[i] == '(' && --depth == 0) {
            open = i;
            break;
        }
    }
    if (open == std::string_view::npos || open == 0) return std::string(pretty);
    // The name starts after the last blank outside template brackets ("operator bool" and the
    // like excepted).
    std::size_t start = 0;
    int angle = 0;
    for (std::size_t i = open; i-- > 0;) {
        const char c = pretty[i];
        if (c == '>') ++angle;
        if (c == '<') --angle;
        if (c == ' ' && angle == 0) {
            if (pretty.substr(0, i).ends_with("operator")) continue;
            start = i + 1;
            break;
        }
    }
    return std::string(pretty.substr(start, open - start));
}

std::string demangle(const char* name) {
    int status = 0;
    const CHandle<char*, std::free> text(abi::__cxa_demangle(name, nullptr, nullptr, &status));
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// Drops namespaces and ABI tags: "std::ios_base::failure[abi:cxx11]" gives "failure".
std::string bare_name(std::string full) {
    for (auto tag = full.find("[abi:"); tag != std::string::npos; tag = full.find("[abi:")) {
        full.erase(tag, full.find(']', tag) - tag + 1);
    }
    int angle = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < full.size(); ++i) {
        if (full[i] == '<') ++angle;
        if (full[i] == '>') --angle;
        if (angle == 0 && full[i] == ':' && full[i + 1] == ':') start = i + 2;
    }
    return full.substr(start);
}

}  // namespace

Frame frame_of(const std::source_location& where) {
    return Frame{where.file_name(), where.line(), short_function_name(where.function_name())};
}

Error::Error(std::source_location where) : Error(where, {}) {}

Error::Error(std::source_location where, std::vector<nlohmann::ordered_json> args)
    : args_(std::move(args)), frames_{frame_of(where)}, what_(args_str(args_)) {}

Error::Error(std::source_location where, std::vector<nlohmann::ordered_json> args, std::string what)
    : args_(std::move(args)), frames_{frame_of(where)}, what_(std::move(what)) {}

std::string Error::type_name() const { return bare_type_name(typeid(*this)); }

std::string Error::args_text() const { return util::args_text(args_); }

std::string Error::args_str(const std::vector<nlohmann::ordered_json>& args) {
    if (args.empty()) return {};
    if (args.size() == 1) return py_str(args.front());
    return util::args_text(args);
}

HttpError::HttpError(int status_code, nlohmann::ordered_json detail, std::source_location where)
    // Printed as the web framework prints its HTTP errors: "404: Nav item not found".
    : Error(where, {status_code, detail},
            std::to_string(status_code) + ": " +
                (detail.is_string() ? detail.get<std::string>() : detail.dump())),
      status_code_(status_code),
      detail_(std::move(detail)) {}

KeyError::KeyError(std::string key, std::source_location where)
    : Error(where, {key}, py_repr(key)) {}

KeyError::KeyError(nlohmann::ordered_json key, std::string key_repr, std::source_location where)
    : Error(where, {std::move(key)}, std::move(key_repr)) {}

OSError::OSError(int error_number, std::string_view filename, std::source_location where)
    : Error(where, {error_number, std::string(std::strerror(error_number))},
            os_error_text(error_number, filename)),
      error_number_(error_number) {}

std::string os_error_text(int error_number, std::string_view filename) {
    std::string text =
        "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
    if (!filename.empty()) text += ": " + py_repr(filename);
    return text;
}

void throw_os_error(int error_number, std::string_view filename, std::source_location where) {
    switch (error_number) {
        case ENOENT:
            throw FileNotFoundError(error_number, filename, where);
        case EACCES:
        case EPERM:
            throw PermissionError(error_number, filename, where);
        case EISDIR:
            throw IsADirectoryError(error_number, filename, where);
        case ENOTDIR:
            throw NotADirectoryError(error_number, filename, where);
        case EEXIST:
            throw FileExistsError(error_number, filename, where);
        default:
            throw OSError(error_number, filename, where);
    }
}

std::string args_text(const std::vector<nlohmann::ordered_json>& args) {
    std::string out = "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        append_py_repr(out, args[i]);
    }
    if (args.size() == 1) out += ',';
    out += ')';
    return out;
}

std::string bare_type_name(const std::type_info& type) { return bare_name(demangle(type.name())); }

ErrorInfo describe(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) {
        return {own->type_name(), own->args(), own->frames()};
    }
    return {bare_type_name(typeid(error)), {nlohmann::ordered_json(error.what())}, {}};
}

ErrorInfo describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& error) {
        return describe(error);
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return {type ? bare_type_name(*type) : std::string("unknown"), {}, {}};
    }
}

std::vector<std::string> trace_lines(const std::vector<Frame>& frames) {
    std::vector<std::string> lines;
    std::size_t first = frames.size() > 1 ? 1 : 0;
    while (first < frames.size() && frames[first].file.find("vexa") == std::string::npos) ++first;
    for (std::size_t i = first; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        lines.push_back("  File \"" + f.file + "\", line " + std::to_string(f.line) + ", in " +
                        f.function);
        lines.emplace_back();
    }
    return lines;
}

}  // namespace vexa::util

#pragma once
// The base of the system's error family. An Error keeps what its callers have always been shown:
// its type name (the bare class name, "ValueError", "KnownError"), its constructor arguments as
// JSON values, rendered as a Python argument list ("('boom',)", "()", "(2, 'gone')"), and where it
// was made. C++ keeps no traceback, so the frame recorded is the site that made the error, taken
// from std::source_location; file names read "vexa/src/..." whatever folder the build ran in.
//
// A kind is one declaration on top of the base, and takes its type name from its class:
//     class ValueError : public util::Error { public: using Error::Error; };
//     throw ValueError("boom");            // ('boom',), recorded at this line
//     throw ValueError(2, "gone");         // (2, 'gone')
// Kinds with fields of their own pass their arguments and site on:
//     KnownError(std::string message, ..., std::source_location where = current())
//         : Error(where, {message}) ...
// A kind made with no arguments through `using Error::Error` records its own declaration as the
// site (the compiler-made constructor is the caller); give such kinds a constructor of their own
// taking std::source_location when that matters.
//
// Errors are immutable once made and may be read from any thread.

#include <concepts>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace vexa::util {

//! One frame of an error's trace.
struct Frame {
    std::string file;  //!< source file, "vexa/src/..." for the system's own code
    std::uint32_t line = 0;
    std::string function;  //!< qualified name without return type and parameters
    friend bool operator==(const Frame&, const Frame&) = default;
};

//! The frame of a source location.
Frame frame_of(const std::source_location& where);

//! The first constructor argument of an error; it also records where the error is made, since
//! its conversion runs at the caller's site.
class ErrorArg {
  public:
    template <class T>
    requires std::constructible_from<nlohmann::ordered_json, T> ErrorArg(
        T&& arg, std::source_location site = std::source_location::current())
        : value(std::forward<T>(arg)), where(site) {}

    nlohmann::ordered_json value;
    std::source_location where;
};

class Error : public std::exception {
  public:
    //! An error without arguments.
    explicit Error(std::source_location where = std::source_location::current());
    //! An error with the given arguments; each is a value that converts to JSON.
    template <class... Rest>
    explicit Error(ErrorArg first, Rest&&... rest) : Error(first.where, {}) {
        args_.reserve(1 + sizeof...(Rest));
        args_.push_back(std::move(first.value));
        (args_.emplace_back(std::forward<Rest>(rest)), ...);
        what_ = args_str(args_);
    }
    //! An error with an argument list, made at `where`; the form for kinds with fields.
    Error(std::source_location where, std::vector<nlohmann::ordered_json> args);
    //! As above, with a text of its own for what(), for kinds whose text is not made from their
    //! arguments (a validation error has none, yet prints its whole report).
    Error(std::source_location where, std::vector<nlohmann::ordered_json> args, std::string what);

    //! Python's str(error): "" without arguments, the one argument's str, else args_text();
    //! or the kind's own text.
    const char* what() const noexcept override { return what_.c_str(); }
    //! The bare class name of the most derived kind ("ValueError").
    std::string type_name() const;
    //! The constructor arguments.
    const std::vector<nlohmann::ordered_json>& args() const noexcept { return args_; }
    //! The arguments as a Python tuple's repr.
    std::string args_text() const;
    //! The frames the error passed through, outermost first; the last is where it was made.
    const std::vector<Frame>& frames() const noexcept { return frames_; }

    //! Python's str() of an argument list, as what() gives it.
    static std::string args_str(const std::vector<nlohmann::ordered_json>& args);

  private:
    std::vector<nlohmann::ordered_json> args_;
    std::vector<Frame> frames_;
    std::string what_;
};

//! An HTTP error with a status and a `detail`, raised by handlers and request dependencies. The
//! web layer answers it itself, with that status and {"detail": detail}; it never reaches the
//! exception middleware, so nothing logs it.
//!     throw HttpError(404, "Query not found");
class HttpError : public Error {
  public:
    HttpError(int status_code, nlohmann::ordered_json detail,
              std::source_location where = std::source_location::current());

    int status_code() const noexcept { return status_code_; }
    //! The detail the answer carries: a text, or any JSON value.
    const nlohmann::ordered_json& detail() const noexcept { return detail_; }

  private:
    int status_code_;
    nlohmann::ordered_json detail_;
};

//! A path that the service will not open for a caller: one that leads to the service's own
//! private files (403), or one holding a NUL character, which would cut it short (400). The
//! engines' query runs, which otherwise report failures inside their result, let it through, so
//! the caller is answered with the refusal itself (compat's check_path_allowed raises it).
class PathRefused : public HttpError {
  public:
    using HttpError::HttpError;
};

//! The general kinds that the system raises where its callers expect these names in a 500 answer.
class ValueError : public Error {
  public:
    using Error::Error;
};
class TypeError : public Error {
  public:
    using Error::Error;
};
//! A missing key or name, as Python raises it: its text is the repr of its one argument, so
//! KeyError("x") reads 'x'.
class KeyError : public Error {
  public:
    explicit KeyError(std::string key,
                      std::source_location where = std::source_location::current());
    //! A key that is no text, given as its argument and its repr (b'x' for bytes, None).
    KeyError(nlohmann::ordered_json key, std::string key_repr,
             std::source_location where = std::source_location::current());
};
//! A position outside a sequence, as Python raises it ("list index out of range").
class IndexError : public Error {
  public:
    using Error::Error;
};

//! What Python's decoder raises for bytes that are not UTF-8; its one argument is the decoder's
//! text (see util::utf8_decode_error).
class UnicodeDecodeError : public ValueError {
  public:
    using ValueError::ValueError;
};

//! An operating-system error as Python reports it: the arguments (errno, strerror), printed as
//! "[Errno 2] No such file or directory: '/x'" (os_error_text). Throw it with throw_os_error,
//! which picks the kind Python names for the error number.
class OSError : public Error {
  public:
    OSError(int error_number, std::string_view filename,
            std::source_location where = std::source_location::current());
    int error_number() const noexcept { return error_number_; }

  private:
    int error_number_;
};
class FileNotFoundError : public OSError {
  public:
    using OSError::OSError;
};
class PermissionError : public OSError {
  public:
    using OSError::OSError;
};
class IsADirectoryError : public OSError {
  public:
    using OSError::OSError;
};
class NotADirectoryError : public OSError {
  public:
    using OSError::OSError;
};
class FileExistsError : public OSError {
  public:
    using OSError::OSError;
};

//! "[Errno 13] Permission denied: '/x'"; without a file name, "[Errno 13] Permission denied".
std::string os_error_text(int error_number, std::string_view filename = {});

//! Throws the kind Python raises for `error_number` about `filename` (empty: none):
//! FileNotFoundError (ENOENT), PermissionError (EACCES, EPERM), IsADirectoryError (EISDIR),
//! NotADirectoryError (ENOTDIR), FileExistsError (EEXIST), else OSError.
[[noreturn]] void throw_os_error(int error_number, std::string_view filename = {},
                                 std::source_location where = std::source_location::current());

//! A tuple's repr of `args`: "()", "('boom',)", "(2, 'gone')" (texts as util::py_repr).
std::string args_text(const std::vector<nlohmann::ordered_json>& args);

//! The bare name of a class: no namespaces, no ABI tags ("KnownError", "out_of_range").
std::string bare_type_name(const std::type_info& type);

//! What the error answers show of any error.
struct ErrorInfo {
    std::string type_name;
    std::vector<nlohmann::ordered_json> args;
    std::vector<Frame> frames;
    std::string args_text() const { return util::args_text(args); }
};

//! Our errors as they are. Other exceptions (the standard library's, nlohmann's) have no
//! arguments or frames of their own: they read as their bare class name ("out_of_range",
//! "type_error", "runtime_error"), one text argument, their what(), and no frames.
ErrorInfo describe(const std::exception& error);
//! The exception being handled (call inside a catch block); an exception that is no
//! std::exception reads as the bare name of its type with no arguments.
ErrorInfo describe_current_exception();

//! The trace lines of an error's frames, as the error answers carry them: the first (catching)
//! frame dropped when there are several; the frames from the first whose file name contains
//! "vexa" on; each as "  File \"<file>\", line <n>, in <function>" followed by "".
std::vector<std::string> trace_lines(const std::vector<Frame>& frames);

}  // namespace vexa::util

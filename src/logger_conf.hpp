#pragma once
// The service's one log. init_logging() attaches the process-wide root logger to the file the
// setting `logfile` names, at the level the setting `log_level` names ("debug", "info" or
// "error"; any other text keeps the root logger's initial level, WARNING), and every part logs
// through the calls below. Lines read
//     2024-01-05 10:00:00,123 4242-139872 INFO - the message
// (local time with milliseconds, process id, thread id, level name, message; a message with
// line breaks goes on over the following lines). The file is rotated once a day: a record
// written a day or more after the file was last modified (or after the previous rotation)
// first renames the file to "<logfile>.YYYY-MM-DD", dated by the start of the period that
// ended, and keeps the seven newest such files.
//
// error_log/info_log/debug_log write one record: a text as it is, any other value as
// render_value() shows it (logger_conf_render.hpp: Python literal forms, secrets masked), each
// cut at k_log_value_limit characters with the cut marked.
// log_params/log_full wrap one call of an operation with debug records of its name, arguments
// and (log_full) result. Nothing is rendered for a record below the level.
//
// Before init_logging(), records of level warning and above go to standard error as bare
// messages and the rest is dropped. All calls are thread-safe: one record is written whole,
// under the file's lock, and a rotation happens under the same lock. A record that cannot be
// written is reported on standard error and dropped; the caller goes on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "logger_conf_render.hpp"

namespace vexa {

enum class LogLevel : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

//! The level name as the log lines show it ("DEBUG").
std::string_view level_name(LogLevel level);
//! The level a `log_level` setting names: "debug", "info" or "error", compared exactly; none
//! for any other text (the log then keeps WARNING).
std::optional<LogLevel> level_of_setting(std::string_view log_level);

//! Whether `file_name` is the name the rotation gives an old copy of the log file named
//! `log_name`: log_name, ".", a date YYYY-MM-DD ("vexa_back.log.2024-01-05").
bool is_rotated_log_name(std::string_view file_name, std::string_view log_name);

//! The time source of the log lines and the rotation; the system clock unless a test gives one.
using LogClock = std::function<std::chrono::system_clock::time_point()>;

//! Attaches the log to settings()->logfile at settings()->log_level. Replaces an earlier
//! attachment. Throws std::filesystem::filesystem_error when the file cannot be opened for
//! appending (its folder is missing, no right to write).
void init_logging();
//! The same for the given file and level text; `clock` defaults to the system clock.
void init_logging(const std::filesystem::path& logfile, std::string_view log_level,
                  LogClock clock = {});

//! The root logger's level.
LogLevel log_level() noexcept;
//! Whether a record of `level` is written. Every record is asked for through here first,
//! whether it is then written or not (see log_records_asked).
bool log_enabled(LogLevel level) noexcept;
//! How many records this thread has asked for so far, at any level, written or not: a piece of
//! work that compares the count before and after tells whether it logged anything (a result
//! kept for later must not be one whose building logged, as its later uses would not log).
std::uint64_t log_records_asked() noexcept;
//! Writes one record of `message` at `level` when the level lets it through.
void write_log(LogLevel level, std::string_view message);

//! The message of a logged value: a text as it is (cut at k_log_value_limit characters),
//! anything else rendered.
template <class T>
std::string log_message(const T& obj) {
    if constexpr (std::is_convertible_v<const T&, std::string_view> &&
                  !std::is_same_v<T, std::nullptr_t>) {
        return log_cut_text(std::string_view(obj));
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
        return obj.is_string() ? log_cut_text(obj.template get_ref<const std::string&>())
                               : render_value(obj);
    } else {
        return render_value(obj);
    }
}

template <class T>
void log_at(LogLevel level, const T& obj) {
    if (log_enabled(level)) write_log(level, log_message(obj));
}
template <class T>
void error_log(const T& obj) {
    log_at(LogLevel::error, obj);
}
template <class T>
void info_log(const T& obj) {
    log_at(LogLevel::info, obj);
}
template <class T>
void debug_log(const T& obj) {
    log_at(LogLevel::debug, obj);
}

//! A keyword argument of a logged call: log_params("f", body, 1, log_kw("limit", 10)) logs the
//! positional arguments as the tuple (1,) and the keyword arguments as {'limit': 10}.
template <class T>
struct LogKeyword {
    std::string_view name;
    const T& value;
};
template <class T>
LogKeyword<T> log_kw(std::string_view name, const T& value) {
    return {name, value};
}

namespace log_detail {

template <class T>
struct is_keyword : std::false_type {};
template <class T>
struct is_keyword<LogKeyword<T>> : std::true_type {};

template <class A>
void add_argument(LogNode& positional, LogNode& keywords, const A& arg) {
    if constexpr (is_keyword<A>::value) {
        keywords.items.push_back({LogNode::Kind::text, std::string(arg.name), {}});
        keywords.items.push_back(guard(to_log_node(arg.value), is_secret_name(arg.name)));
    } else {
        positional.items.push_back(to_log_node(arg));
    }
}

template <class... A>
void log_call(std::string_view qualname, const A&... args) {
    if (!log_enabled(LogLevel::debug)) return;
    write_log(LogLevel::debug, "call " + std::string(qualname));
    LogNode positional{LogNode::Kind::tuple, {}, {}};
    LogNode keywords{LogNode::Kind::dict, {}, {}};
    (add_argument(positional, keywords, args), ...);
    if (!positional.items.empty()) write_log(LogLevel::debug, log_pformat(positional));
    if (!keywords.items.empty()) write_log(LogLevel::debug, log_pformat(keywords));
}

inline void log_exit(std::string_view qualname) {
    if (log_enabled(LogLevel::debug)) write_log(LogLevel::debug, "exit " + std::string(qualname));
}

template <bool with_result, class F>
auto logged(std::string_view qualname, F&& body) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        std::forward<F>(body)();
        log_exit(qualname);
        if constexpr (with_result) debug_log(nullptr);
    } else {
        R result = std::forward<F>(body)();
        log_exit(qualname);
        if constexpr (with_result) debug_log(result);
        return result;
    }
}

}  // namespace log_detail

//! Calls `body()` between the debug records "call <qualname>", the positional arguments as a
//! tuple and the keyword arguments (log_kw) as a mapping, each written only when there are
//! some, and "exit <qualname>"; returns what `body` returns. `args` are what the call received
//! (an object's own operation passes the object first). An error of `body` passes unchanged
//! and no exit record is written. `qualname` is "Class.operation" or a free function's name.
template <class F, class... A>
auto log_params(std::string_view qualname, F&& body, const A&... args) {
    log_detail::log_call(qualname, args...);
    return log_detail::logged<false>(qualname, std::forward<F>(body));
}

//! As log_params, and then the result in one more record (a text as it is; None for no result).
template <class F, class... A>
auto log_full(std::string_view qualname, F&& body, const A&... args) {
    log_detail::log_call(qualname, args...);
    return log_detail::logged<true>(qualname, std::forward<F>(body));
}

}  // namespace vexa

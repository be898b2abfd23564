/*
 * Checks the Error base class and its helpers: the arguments an exception keeps, the texts built
 * from them, the place where it was thrown and the trace lines made from its frames. The kinds
 * declared here derive from Error, which reports the derived type's name and records one frame for
 * the throw site. describe_current_exception turns what is being handled, own or foreign, into an
 * ErrorInfo, and throw_os_error picks a kind by errno. Two tests compare recorded lines with
 * __LINE__, so lines must not be added or removed between those points.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <stdexcept>

namespace vexa::util {
namespace {

using Json = nlohmann::ordered_json;

// A kind as the system declares most of them: one line on top of the base.
class ValueError : public Error {
  public:
    using Error::Error;
};

// A kind with fields of its own, as the user-facing errors have; its one argument is the message.
class TestKnownError : public Error {
  public:
    // where is a default argument, so it is evaluated at the place that constructs the error and
    // not in here. The base is initialised first and copies message before the member below takes
    // it by move.
    explicit TestKnownError(std::string message, Json info = nullptr, int status_code = 400,
                            std::source_location where = std::source_location::current())
        : Error(where, {message}),
          message(std::move(message)),
          info(std::move(info)),
          status_code(status_code) {}
    std::string message;
    Json info;
    int status_code;
};

// Inherits the constructors, yet the recorded site must still be the caller's line and the name
// this type's own.
class TestNoEngineError : public TestKnownError {
  public:
    using TestKnownError::TestKnownError;
};

struct Thrower {
    [[noreturn]] void run(int) const { throw ValueError("from a member"); }
};

// Called with int and std::string, to show that the template arguments stay out of the recorded
// name.
template <class T>
[[noreturn]] void throw_templated(T value) {
    throw ValueError(value);
}

TEST(Error, ArgumentListText) {
    // args is the list written as a Python tuple, so one element keeps its trailing comma. str is
    // what what() gives: a single argument stands alone, with a string unquoted and unescaped, and
    // otherwise the whole tuple appears. A string with an apostrophe is put in double quotes, and
    // the no-break space is escaped in the tuple only.
    const struct {
        std::vector<Json> args;
        const char* text;
        const char* str;
    } cases[] = {
        {{"boom"}, "('boom',)", "boom"},
        {{}, "()", ""},
        {{2, "gone"}, "(2, 'gone')", "(2, 'gone')"},
        {{"it's"}, R"(("it's",))", "it's"},
        {{"line\nbreak\ttab\\"}, R"(('line\nbreak\ttab\\',))", "line\nbreak\ttab\\"},
        {{"Привет\u00a0мир"}, R"(('Привет\xa0мир',))", "Привет\u00a0мир"},
        {{1.0, nullptr, true, 1e-05}, "(1.0, None, True, 1e-05)", "(1.0, None, True, 1e-05)"},
        {{Json::parse(R"({"key": [1, "a"]})")}, "({'key': [1, 'a']},)", "{'key': [1, 'a']}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(args_text(c.args), c.text);
        const Error e(std::source_location::current(), c.args);
        EXPECT_EQ(e.args_text(), c.text);
        EXPECT_EQ(std::string(e.what()), c.str);
    }
}

TEST(Error, KindsKeepNameArgumentsAndSite) {
    // The throw must stay seven lines above the check of its line, which subtracts 7 from
    // __LINE__.
    try {
        throw ValueError("boom");
    } catch (const Error& e) {
        EXPECT_EQ(e.type_name(), "ValueError");
        EXPECT_EQ(e.args_text(), "('boom',)");
        EXPECT_EQ(std::string(e.what()), "boom");
        ASSERT_EQ(e.frames().size(), 1u);
        EXPECT_EQ(e.frames()[0].file, "vexa/tests/util/error_test.cpp");
        EXPECT_EQ(e.frames()[0].line, static_cast<std::uint32_t>(__LINE__ - 7));
    }
    const ValueError several(2, "gone");
    EXPECT_EQ(several.args_text(), "(2, 'gone')");
    EXPECT_EQ(ValueError().args_text(), "()");
}

TEST(Error, KindsWithFieldsPassTheirSiteOn) {
    // The expected line is taken as __LINE__ - 1 right below, so nothing may come between it and
    // this construction.
    const TestNoEngineError e("No such engine: x");
    const int line = __LINE__ - 1;
    EXPECT_EQ(e.type_name(), "TestNoEngineError");
    EXPECT_EQ(e.status_code, 400);
    EXPECT_TRUE(e.info.is_null());
    EXPECT_EQ(e.args_text(), "('No such engine: x',)");
    EXPECT_EQ(std::string(e.what()), "No such engine: x");
    ASSERT_EQ(e.frames().size(), 1u);
    EXPECT_EQ(e.frames()[0].line, static_cast<std::uint32_t>(line));

    const TestKnownError with_info("not found", {{"key", "k1"}}, 404);
    EXPECT_EQ(with_info.status_code, 404);
    EXPECT_EQ(with_info.info, Json({{"key", "k1"}}));
    // Only the message is an argument; info and status_code are plain fields.
    EXPECT_EQ(with_info.args().size(), 1u);
}

TEST(Error, FunctionNamesWithoutSignature) {
    // The last frame is the throw site; an empty name means that nothing was thrown.
    const auto function_of = [](auto&& thrower) {
        try {
            thrower();
        } catch (const Error& e) {
            return e.frames().back().function;
        }
        return std::string();
    };
    EXPECT_EQ(function_of([] { Thrower{}.run(1); }), "vexa::util::{anonymous}::Thrower::run");
    EXPECT_EQ(function_of([] { throw_templated(5); }), "vexa::util::{anonymous}::throw_templated");
    EXPECT_EQ(function_of([] { throw_templated(std::string("x")); }),
              "vexa::util::{anonymous}::throw_templated");
    // A lambda keeps the compiler's own name for it.
    const std::string in_lambda = function_of([] { throw ValueError("x"); });
    EXPECT_NE(in_lambda.find("FunctionNamesWithoutSignature"), std::string::npos) << in_lambda;
    EXPECT_NE(in_lambda.find("lambda"), std::string::npos) << in_lambda;
}

TEST(Error, TraceLinesFromTheSystemsFrames) {
    const Frame mine_catch{"vexa/src/app/middleware.cpp", 40, "vexa::app::catch_exceptions"};
    const Frame mine_raise{"vexa/src/core/common.cpp", 12, "vexa::core::load"};
    const Frame library{"/usr/include/c++/12/bits/stl_map.h", 5, "std::map::at"};
    const std::vector<std::string> raise_lines{
        "  File \"vexa/src/core/common.cpp\", line 12, in vexa::core::load", ""};
    const std::vector<std::string> library_lines{
        "  File \"/usr/include/c++/12/bits/stl_map.h\", line 5, in std::map::at", ""};
    auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Frames run from the catching one to the raising one. With catch, library, raise, library the
    // first is dropped, the library frame before the next own frame is skipped, and raise and the
    // last library frame remain, each as a line followed by an empty one.
    const struct {
        std::vector<Frame> frames;
        std::vector<std::string> lines;
    } cases[] = {
        {{}, {}},
        {{mine_raise}, raise_lines},              // one frame stays
        {{library}, {}},                          // only library frames: nothing
        {{mine_catch, mine_raise}, raise_lines},  // the catching frame is dropped
        {{mine_catch, library, mine_raise, library}, concat(raise_lines, library_lines)},
        {{mine_catch, library, library}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(trace_lines(c.frames), c.lines);
}

TEST(Error, ForeignExceptionsDescribed) {
    // Described inside the handler, as there is a current exception only there; a thrower that
    // returns gives an empty ErrorInfo.
    const auto caught = [](auto&& thrower) {
        try {
            thrower();
        } catch (...) {
            return describe_current_exception();
        }
        return ErrorInfo{};
    };
    const ErrorInfo range = caught([] { std::map<int, int>{}.at(1); });
    EXPECT_EQ(range.type_name, "out_of_range");
    ASSERT_EQ(range.args.size(), 1u);
    EXPECT_TRUE(range.frames.empty());

    const ErrorInfo json = caught([] { (void)Json::parse("{").size(); });
    EXPECT_EQ(json.type_name, "parse_error");
    EXPECT_EQ(json.args_text().substr(0, 2), "('");

    const ErrorInfo runtime = caught([] { throw std::runtime_error("disk full"); });
    EXPECT_EQ(runtime.type_name, "runtime_error");
    EXPECT_EQ(runtime.args_text(), "('disk full',)");

    const ErrorInfo own = caught([] { throw ValueError(2, "gone"); });
    EXPECT_EQ(own.type_name, "ValueError");
    EXPECT_EQ(own.args_text(), "(2, 'gone')");
    EXPECT_EQ(own.frames.size(), 1u);

    // Not derived from std::exception, so there is a type name but no message to keep.
    const ErrorInfo odd = caught([] { throw 5; });
    EXPECT_EQ(odd.type_name, "int");
    EXPECT_TRUE(odd.args.empty());
}

TEST(Error, OperatingSystemErrorsByTheirNumber) {
    // EACCES and EPERM share a kind, and a number without its own, such as ENOSPC, falls back to
    // OSError. The path is absent from the arguments and shows up only in what(), double-quoted
    // here because of its apostrophe.
    const struct {
        int number;
        std::string_view type;
        std::string detail;
    } cases[] = {
        {ENOENT, "FileNotFoundError", "(2, 'No such file or directory')"},
        {EACCES, "PermissionError", "(13, 'Permission denied')"},
        {EPERM, "PermissionError", "(1, 'Operation not permitted')"},
        {EISDIR, "IsADirectoryError", "(21, 'Is a directory')"},
        {ENOTDIR, "NotADirectoryError", "(20, 'Not a directory')"},
        {EEXIST, "FileExistsError", "(17, 'File exists')"},
        {ENOSPC, "OSError", "(28, 'No space left on device')"},
    };
    for (const auto& c : cases) {
        try {
            throw_os_error(c.number, "/data/it's.txt");
        } catch (const OSError& e) {
            EXPECT_EQ(e.type_name(), c.type);
            EXPECT_EQ(e.args_text(), c.detail);
            EXPECT_EQ(e.error_number(), c.number);
            EXPECT_EQ(std::string(e.what()), os_error_text(c.number, "/data/it's.txt"));
            ASSERT_EQ(e.frames().size(), 1u);
            EXPECT_NE(e.frames()[0].file.find("error_test.cpp"), std::string::npos);
        }
    }
    EXPECT_EQ(os_error_text(ENOENT, "/data/it's.txt"),
              "[Errno 2] No such file or directory: \"/data/it's.txt\"");
    EXPECT_EQ(os_error_text(EACCES), "[Errno 13] Permission denied");
}

}  // namespace
}  // namespace vexa::util

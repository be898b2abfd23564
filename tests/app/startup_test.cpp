/*
 * Checks two startup helpers by their results: the names of the output files derived from the
 * program's path, and the hook through which the middleware turns a thrown error into status,
 * message and info. The hook is called directly with error objects, so no request is made.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include "util/known_error.hpp"

namespace vexa::app {
namespace {

namespace fs = std::filesystem;

TEST(Startup, OutputFilesLieBesideTheProgram) {
    // One trailing ".exe" is dropped in either letter case, then the suffix is added. "a.exe.exe"
    // therefore keeps its first ".exe", and "exe" or "a.exec" stays whole.
    const struct {
        fs::path program;
        std::string out;
        std::string err;
    } cases[] = {
        {"/opt/vexa/vexa-database-proxy", "/opt/vexa/vexa-database-proxy.out.txt",
         "/opt/vexa/vexa-database-proxy.err.txt"},
        {"/x/Proxy.EXE", "/x/Proxy.out.txt", "/x/Proxy.err.txt"},
        {"/x/a.exe.exe", "/x/a.exe.out.txt", "/x/a.exe.err.txt"},
        {"/x/exe", "/x/exe.out.txt", "/x/exe.err.txt"},
        {"/x/a.exec", "/x/a.exec.out.txt", "/x/a.exec.err.txt"},
    };
    for (const auto& c : cases) {
        const auto [out, err] = output_files(c.program);
        EXPECT_EQ(out.string(), c.out);
        EXPECT_EQ(err.string(), c.err);
    }
    EXPECT_TRUE(program_path().is_absolute());
    // Tied to the name of the test executable, so renaming that target breaks this line.
    EXPECT_EQ(program_path().filename(), "test_app");
}

TEST(Startup, TheMiddlewareKnowsTheKnownErrorFamily) {
    const MiddlewareHooks hooks = middleware_hooks();
    const auto known = hooks.known_error(util::KnownError("Нет такого", {{"key", "k"}}, 404));
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->status_code, 404);
    EXPECT_EQ(known->message, "Нет такого");
    EXPECT_EQ(known->info, nlohmann::ordered_json({{"key", "k"}}));
    // Thrown without a status or info, a derived error gets status 400 and null info.
    const auto derived = hooks.known_error(util::NoEngineError("No such engine"));
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(derived->status_code, 400);
    EXPECT_TRUE(derived->info.is_null());
    EXPECT_FALSE(hooks.known_error(util::ValueError("boom")).has_value());
    // Having a status of its own does not make an error part of the family; the hook returns
    // nothing for it.
    EXPECT_FALSE(hooks.known_error(util::HttpError(404, "x")).has_value());
}

}  // namespace
}  // namespace vexa::app

/*
 * Runs a Java harness built on olap4j against an XMLA server on loopback. The first run compiles
 * the harness, and later runs in the same program reuse the classes. Each run is a separate java
 * process whose output and status come back to the test. The proxy check runs the same commands
 * over two paths of one port and compares what they print.
 */
#include "support/olap4j.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace vexa::test {

namespace {

const std::vector<std::string> k_jars = {"/usr/share/java/olap4j.jar",
                                         "/usr/share/java/olap4j-xmla.jar",
                                         "/usr/share/java/xercesImpl.jar"};

std::string jar_path() {
    std::string path;
    for (const std::string& jar : k_jars) {
        // Checked before javac starts, so a missing jar is reported by name rather than as a
        // compile error.
        if (!std::filesystem::exists(jar))
            throw std::runtime_error(jar + " is missing: install libolap4j-java");
        if (!path.empty()) path += ':';
        path += jar;
    }
    return path;
}

void compile(const std::vector<std::string>& args, const std::filesystem::path& folder) {
    const ProgramRun run = run_program(args, folder);
    if (run.status != 0) {
        throw std::runtime_error("javac failed (" + std::to_string(run.status) +
                                 "): " + run.errors + run.output);
    }
}

// The compiled harness: its folder lives as long as the test program.
struct Compiled {
    TempDir folder;
    std::string class_path;
};

// The lock is held through the compilation, so threads arriving together wait for one build.
// `done` is set only after both compilations succeed; if one throws, the next call tries again
// from scratch.
const Compiled& compiled() {
    static std::mutex mutex;
    static std::unique_ptr<Compiled> done;
    const std::scoped_lock lock(mutex);
    if (done) return *done;
    auto made = std::make_unique<Compiled>();
    const std::string jars = jar_path();
    const std::filesystem::path sources =
        std::filesystem::path(VEXA_SOURCE_DIR) / "tests/xmla/olap4j";
    const std::filesystem::path shim = made->folder / "shim";
    const std::filesystem::path classes = made->folder / "classes";
    // The stand-in first: the driver's classes need it on the class path.
    compile({"javac", "-nowarn", "-cp", jars, "-d", shim.string(),
             (sources / "FactoryJdbc4Plus.java").string()},
            made->folder.path());
    compile({"javac", "-nowarn", "-cp", shim.string() + ":" + jars, "-d", classes.string(),
             (sources / "XmlaHarness.java").string()},
            made->folder.path());
    // Java searches the class path in order, so a class in the shim folder wins over one of the
    // same name in the jars.
    made->class_path = shim.string() + ":" + jars + ":" + classes.string();
    done = std::move(made);
    return *done;
}

}  // namespace

std::string olap4j_url(unsigned port, const std::string& path) {
    return "jdbc:xmla:Server=http://127.0.0.1:" + std::to_string(port) + path;
}

// A run that exceeds 120 seconds is ended by `timeout` and comes back with its status 124, like
// other failures for the caller to judge. Only 127, command not found, throws.
ProgramRun run_olap4j(const std::string& url, const std::vector<std::string>& command) {
    const Compiled& harness = compiled();
    std::vector<std::string> args = {"timeout",          "120",         "java", "-cp",
                                     harness.class_path, "XmlaHarness", url};
    args.insert(args.end(), command.begin(), command.end());
    const TempDir run_folder;
    ProgramRun run = run_program(args, run_folder.path());
    if (run.status == 127) throw std::runtime_error("java cannot be run: " + run.errors);
    return run;
}

std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, but blank lines between others are kept: "a\n\nb\n"
    // gives "a", "", "b".
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void expect_same_through_proxy(unsigned port, const std::string& straight,
                               const std::string& proxied, const std::string& statement,
                               const std::string& first_cell) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"walk"}, std::vector<std::string>{"execute", statement}}) {
        SCOPED_TRACE(command[0]);
        const ProgramRun direct = run_olap4j(olap4j_url(port, straight), command);
        // A failed assertion returns from the whole function, so when "walk" fails, "execute"
        // isn't tried.
        ASSERT_EQ(direct.status, 0) << direct.output << direct.errors;
        const ProgramRun through = run_olap4j(olap4j_url(port, proxied), command);
        ASSERT_EQ(through.status, 0) << through.output << through.errors;
        EXPECT_EQ(through.output, direct.output);
        // Equal outputs alone would also pass if both were empty, so the direct one must contain
        // known text.
        EXPECT_THAT(direct.output,
                    ::testing::HasSubstr(command[0] == "walk" ? "cube\tModel" : first_cell));
    }
}

}  // namespace vexa::test

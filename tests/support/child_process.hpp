#pragma once
// Running a program of the machine to its end from a test: the fixture scripts, the Java
// compiler and the XMLA client harness. Nothing here uses the test framework.

#include <filesystem>
#include <string>
#include <vector>

namespace vexa::test {

struct ProgramRun {
    //! The exit code, or 128 + the signal that ended it.
    int status = 0;
    std::string output;  //!< standard output
    std::string errors;  //!< standard error
};

//! Runs `args` (the program found on PATH when args[0] has no "/") in `folder`, standard input
//! empty, and waits for its end. Standard output and error go to files in `folder` that are
//! read and removed. Throws std::runtime_error when the program cannot be started at all.
[[nodiscard]] ProgramRun run_program(const std::vector<std::string>& args,
                                     const std::filesystem::path& folder);

}  // namespace vexa::test

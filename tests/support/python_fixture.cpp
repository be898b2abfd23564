/*
 * Runs a script from a file in the target folder and removes that file before the status is
 * checked, so a failing script leaves none behind.
 */
#include "support/python_fixture.hpp"

#include <fstream>
#include <stdexcept>

#include "support/child_process.hpp"

namespace vexa::test {

std::string run_python(const std::string& script, const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "fixture_script.py";
    // Streaming a path writes it in double quotes, which makes it a Python string literal.
    std::ofstream(file) << "import os\nos.chdir(" << folder << ")\n" << script;
    const ProgramRun run = run_program({"/usr/bin/python3", "-W", "ignore", file.string()}, folder);
    std::filesystem::remove(file);
    if (run.status != 0) throw std::runtime_error("the fixture script failed: " + run.errors);
    return run.output;
}

}  // namespace vexa::test

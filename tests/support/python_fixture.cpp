#include "support/python_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace vexa::test {

void run_python(const std::string& script, const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "fixture_script.py";
    const std::filesystem::path errors = folder / "fixture_script.err";
    std::ofstream(file) << "import os\nos.chdir(" << folder << ")\n" << script;
    std::vector<std::string> args = {"/usr/bin/python3", "-W", "ignore", file.string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run /usr/bin/python3");
    int status = 0;
    waitpid(pid, &status, 0);
    std::stringstream error_text;
    error_text << std::ifstream(errors).rdbuf();
    std::filesystem::remove(file);
    std::filesystem::remove(errors);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the fixture script failed: " + error_text.str());
    }
}

}  // namespace vexa::test

/*
 * Runs a program to its end and hands back its exit status with all it printed. The child's output
 * goes to files and not to pipes, so the parent can simply wait and read afterwards, with no risk
 * that a full pipe blocks the child. The file names are fixed, so two runs at once need different
 * folders.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace vexa::test {

namespace {

std::string take_file(const std::filesystem::path& path) {
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The stream is closed by the inner block before the file is removed, so a later run in the
    // folder starts without old output.
    std::filesystem::remove(path);
    return text;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& args, const std::filesystem::path& folder) {
    if (args.empty()) throw std::runtime_error("run_program: no program");
    const std::filesystem::path out = folder / "program.out";
    const std::filesystem::path err = folder / "program.err";
    // The argument array takes pointers to mutable text, so the strings are copied. The copies are
    // not changed again, which keeps the pointers valid until the spawn.
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added. The output files are opened before the folder
    // changes, so a relative folder is not applied twice.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // The output files may already have been created when the program turns out not to start,
        // so they are removed here too.
        std::filesystem::remove(out);
        std::filesystem::remove(err);
        throw std::runtime_error("cannot run " + args[0] + " (is it installed?)");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ProgramRun run;
    // A program ended by signal 9 gives 128 + 9 = 137, as a shell reports it.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.output = take_file(out);
    run.errors = take_file(err);
    return run;
}

}  // namespace vexa::test

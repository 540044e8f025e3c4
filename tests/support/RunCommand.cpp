/*
 * Starts a child with its standard output on a pipe, reads the pipe to its end, and only then
 * collects the exit status. The second function builds an argument list in the form the first one
 * takes.
 */
#include "RunCommand.hpp"

#include <cerrno>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

CommandResult RunCommand(const std::vector<std::string>& argv)
{
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);

    std::vector<char*> args;
    // These pointers borrow from argv's strings, which outlive the spawn call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }

    CommandResult result;
    char buffer[4096];
    // The end of output comes only when every write end is closed, the parent's copy included.
    // Reading before waiting matters: a child with more output than the pipe holds would otherwise
    // block and never exit.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

std::vector<std::string> OwnProgram(const std::string& path, const std::vector<std::string>& args)
{
    std::vector<std::string> argv;
    // With no emulator set, path itself becomes argv[0].
    if (!std::string(KORVANE_EMULATOR).empty()) argv.emplace_back(KORVANE_EMULATOR);
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

#include "Process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

bool IsExecutableFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void CloseFd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Spawn attributes and file actions, released on every path out.
struct SpawnSetup {
    SpawnSetup()
    {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
        // The child starts with default signal handling and nothing blocked, whatever the
        // toolkit set up for itself.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
};

} // namespace

std::string FindExecutable(const std::string& name, const char* searchPath)
{
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
    std::istringstream entries(searchPath ? searchPath : "");
    std::string directory;
    while (std::getline(entries, directory, ':')) {
        // An empty or relative entry would mean the current directory: never run from there.
        if (directory.empty() || directory.front() != '/') continue;
        const std::string candidate = directory + "/" + name;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return {};
}

Process::~Process()
{
    ClosePipes();
}

void Process::ClosePipes()
{
    CloseFd(input);
    CloseFd(output);
    CloseFd(error);
}

void Process::Execute()
{
    const std::string path = FindExecutable(Executable, std::getenv("PATH"));
    if (path.empty()) throw ProcessError("Executable not found: \"" + Executable + "\"");

    ClosePipes();
    pid = -1;
    running = false;

    // Every end is close-on-exec: only the copies made onto 0, 1 and 2 reach this child, and no
    // other child ever inherits them.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (UsePipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) ::close(fd);
        }
        throw ProcessError("Failed to create pipes");
    }

    SpawnSetup setup;
    if (UsePipes) {
        posix_spawn_file_actions_adddup2(&setup.actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, err[1], STDERR_FILENO);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(Executable.c_str()));
    for (auto& parameter : Parameters) argv.push_back(const_cast<char*>(parameter.c_str()));
    argv.push_back(nullptr);

    pid_t child = -1;
    const int failed = ::posix_spawn(&child, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (UsePipes) {
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (failed) {
            ::close(in[1]);
            ::close(out[0]);
            ::close(err[0]);
        } else {
            input = in[1];
            output = out[0];
            error = err[0];
        }
    }
    if (failed) throw ProcessError("Failed to Fork process");
    pid = child;
    running = true;
}

bool Process::Running()
{
    if (!running) return false;
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    // Ended, or already reaped by someone else: either way it no longer runs.
    if (result == pid || (result < 0 && errno == ECHILD)) running = false;
    return running;
}

std::size_t Process::BytesReady() const
{
    int count = 0;
    if (output < 0 || ::ioctl(output, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

ssize_t Process::Read(char* buffer, std::size_t max) const
{
    if (output < 0) return -1;
    return ::read(output, buffer, max);
}

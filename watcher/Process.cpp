#include "Process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

bool IsExecutableFile(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void CloseFd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// In the child before exec, where only async-signal-safe calls are allowed: puts a pipe
// end on a standard descriptor, keeping it open across exec.
void PutOn(int fd, int target)
{
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

} // namespace

std::string FindExecutable(const std::string& name, const char* searchPath)
{
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
    std::string_view entries(searchPath ? searchPath : "");
    for (;;) {
        const auto colon = entries.find(':');
        const std::string_view directory = entries.substr(0, colon);
        // An empty or relative entry would mean the current directory: never run from there.
        if (!directory.empty() && directory.front() == '/') {
            std::string candidate = std::string(directory) + "/" + name;
            if (IsExecutableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        entries.remove_prefix(colon + 1);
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
    CloseFd(errors);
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
    if (UsePipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
                     ::fcntl(err[0], F_SETFL, O_NONBLOCK) != 0)) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) ::close(fd);
        }
        throw ProcessError("Failed to create pipes");
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(Executable.c_str()));
    for (auto& parameter : Parameters) argv.push_back(const_cast<char*>(parameter.c_str()));
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec closes it unwritten.
    int report[2] = {-1, -1};
    const bool reportable = ::pipe2(report, O_CLOEXEC) == 0;
    // vfork: copying the toolkit's large address space only to replace it at once costs more
    // than the rest of the start. The child borrows our memory until exec, so no handler of ours
    // may run in it: every signal stays blocked until it has put back the defaults.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    // NOLINTNEXTLINE(bugprone-unsafe-functions): the child only sets up descriptors and signals, then execs.
    const pid_t child = reportable ? ::vfork() : -1;
    if (child == 0) {
        if (UsePipes) {
            PutOn(in[0], STDIN_FILENO);
            PutOn(out[1], STDOUT_FILENO);
            PutOn(err[1], STDERR_FILENO);
        }
        // Default signal handling and nothing blocked, whatever the toolkit set up for itself.
        struct sigaction defaults = {};
        defaults.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path.c_str(), argv.data(), environ);
        const int execError = errno;
        [[maybe_unused]] const auto written = ::write(report[1], &execError, sizeof execError);
        ::_exit(127);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    bool failed = child < 0;
    if (reportable) {
        ::close(report[1]);
        if (!failed) {
            int execError = 0;
            ssize_t n;
            while ((n = ::read(report[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
            }
            if (n > 0) {
                failed = true;
                while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
        ::close(report[0]);
    }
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
            errors = err[0];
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

std::size_t Process::DiscardReadyOutput() const
{
    constexpr std::size_t Most = std::size_t{256} * 1024;
    if (output < 0) return 0;
    char discard[64 * 1024];
    std::size_t dropped = 0;
    while (dropped < Most) {
        pollfd ready{output, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        const ssize_t n = ::read(output, discard, sizeof discard);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        dropped += static_cast<std::size_t>(n);
    }
    return dropped;
}

std::string Process::TakeErrorOutput()
{
    std::string text;
    char chunk[4096];
    while (errors >= 0 && text.size() < std::size_t{64} * 1024) {
        const ssize_t n = ::read(errors, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break; // nothing more for now
        if (n == 0) {
            // Every writer has gone: the pipe is of no more use.
            CloseFd(errors);
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

// Raised when a program cannot be started; the message is what the user is shown.
class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One child program, started on request and never waited for or signalled by this class. With
// UsePipes its standard input, output and error are pipes of ours: what it complains about is ours
// to pass on while we run, and nothing of it holds our own standard error once we have ended, so
// that a reader of our output (`korvane 2>&1 | tee log`) sees its end with ours.
class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Closes our pipe ends; the child learns of it the next time it writes.
    ~Process();

    std::string Executable;
    std::vector<std::string> Parameters;
    bool UsePipes = false;

    // Starts a new child with the current settings, forgetting any earlier one (and its pipes).
    // A name without a slash is looked up in the absolute directories of PATH only.
    void Execute();

    // Whether the child still runs; notices (and reaps) a child that has ended. Never waits.
    bool Running();
    // Bytes ready on the output pipe; 0 when unknown or there is no pipe.
    std::size_t BytesReady() const;
    // One read of up to max bytes from the output pipe; 0 or less when nothing was read.
    ssize_t Read(char* buffer, std::size_t max) const;
    // Reads and drops what the output pipe holds now, never waiting for more; at most a few times
    // what a pipe holds, against a writer that refills it as fast. Tells how many bytes it dropped.
    std::size_t DiscardReadyOutput() const;
    // What the error pipe holds now, never waiting for more; empty when it holds nothing.
    std::string TakeErrorOutput();

    pid_t ProcessId() const { return pid; }

private:
    void ClosePipes();

    pid_t pid = -1;
    bool running = false;
    int input = -1;  // our end of the child's standard input
    int output = -1; // our end of the child's standard output
    int errors = -1; // our end of the child's standard error, non-blocking
};

// Where a program name leads: itself when it holds a slash, otherwise the first executable of
// that name in an absolute PATH directory; empty when there is none.
std::string FindExecutable(const std::string& name, const char* searchPath);

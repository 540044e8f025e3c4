#pragma once

#include "ConsoleOutput.hpp"

#include <cstdint>
#include <map>
#include <sigc++/connection.h>
#include <string>
#include <sys/types.h>

// The privileged commands the user clicked for, reaped by the main loop as they end. pkexec serves
// only a parent that still lives (it ends itself when its parent does), so they outlive the window
// that started them: its process stays for them once the window has closed, but never for long unseen.
class StartedCommands {
public:
    StartedCommands() = default;
    StartedCommands(const StartedCommands&) = delete;
    StartedCommands& operator=(const StartedCommands&) = delete;
    // Those still running are left to run on, unreaped.
    ~StartedCommands();

    // command: what the user is told it was, should it have to be given up.
    void Watch(pid_t pid, std::string command);
    bool Running() const { return !watches.empty(); }
    // Runs the main loop until every command has ended or limitMs has passed; tells whether all
    // ended. The loop goes on, so that the process still answers its buses meanwhile.
    bool WaitForAll(std::uint64_t limitMs);
    // Once the wait is over: a pkexec still waiting for its password is ended, since an answer after
    // we have ended would be refused and its dialog would only mislead; a command that pkexec already
    // runs as root is left to finish. Each is told on `errors`, in a line of its own.
    void GiveUp(ConsoleOutput& errors);

private:
    struct Watched {
        std::string command;
        sigc::connection watch;
    };
    std::map<pid_t, Watched> watches;
};

#pragma once

#include <cstdint>
#include <map>
#include <sigc++/connection.h>
#include <sys/types.h>

// The privileged commands the user clicked for, reaped by the main loop as they end. pkexec serves
// only a parent that still lives, so they outlive the window that started them: its process stays
// for them once the window has closed, but never for long unseen.
class StartedCommands {
public:
    StartedCommands() = default;
    StartedCommands(const StartedCommands&) = delete;
    StartedCommands& operator=(const StartedCommands&) = delete;
    // Those still running are left to run on, unreaped.
    ~StartedCommands();

    void Watch(pid_t pid);
    bool Running() const { return !watches.empty(); }
    // Runs the main loop until every command has ended or limitMs has passed; tells whether all
    // ended. The loop goes on, so that the process still answers its buses meanwhile.
    bool WaitForAll(std::uint64_t limitMs);

private:
    std::map<pid_t, sigc::connection> watches;
};

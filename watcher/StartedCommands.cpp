#include "StartedCommands.hpp"

#include "ProcessState.hpp"

#include <csignal>
#include <glibmm/main.h>
#include <glibmm/spawn.h>

StartedCommands::~StartedCommands()
{
    for (auto& [pid, watched] : watches) watched.watch.disconnect();
}

void StartedCommands::Watch(pid_t pid, std::string command)
{
    auto watch = Glib::signal_child_watch().connect(
        [this](Glib::Pid ended, int) {
            watches.erase(ended);
            Glib::spawn_close_pid(ended);
        },
        pid);
    watches[pid] = {std::move(command), watch};
}

bool StartedCommands::WaitForAll(std::uint64_t limitMs)
{
    bool timeUp = false;
    auto limit = Glib::signal_timeout().connect(
        [&timeUp] {
            timeUp = true;
            return false;
        },
        static_cast<unsigned>(limitMs));
    const auto context = Glib::MainContext::get_default();
    while (Running() && !timeUp) context->iteration(true);
    limit.disconnect();
    return !Running();
}

void StartedCommands::GiveUp(ConsoleOutput& errors)
{
    // GLib reaps an ended child before the main loop hears of it: those heard of now are let go
    // first, so that no pid below can be one reaped, and taken again by another process.
    const auto context = Glib::MainContext::get_default();
    while (context->iteration(false)) {
    }
    for (auto& [pid, watched] : watches) {
        const ProcessState state = ReadProcessState(pid);
        if (state.ended) continue; // ended by itself meanwhile
        if (!state.known) {
            errors.Say("korvane: no longer waiting for \"" + watched.command +
                       "\"; what became of it cannot be seen\n");
            continue;
        }
        // Until it has been answered, the process is pkexec itself; once it has, pkexec has become
        // the command, running as root, and no signal of ours reaches it.
        if (state.name == "pkexec" && ::kill(pid, SIGTERM) == 0) {
            errors.Say("korvane: gave up waiting for the password of \"" + watched.command +
                       "\" and ended it: an answer after korvane has ended would be refused; start korvane "
                       "again to retry\n");
        } else {
            errors.Say("korvane: no longer waiting for \"" + watched.command +
                       "\": it has been authorized and runs on as root until it ends\n");
        }
    }
}

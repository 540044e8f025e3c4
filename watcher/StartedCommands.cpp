#include "StartedCommands.hpp"

#include <glibmm/main.h>
#include <glibmm/spawn.h>

StartedCommands::~StartedCommands()
{
    for (auto& [pid, watch] : watches) watch.disconnect();
}

void StartedCommands::Watch(pid_t pid)
{
    watches[pid] = Glib::signal_child_watch().connect(
        [this](Glib::Pid ended, int) {
            watches.erase(ended);
            Glib::spawn_close_pid(ended);
        },
        pid);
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

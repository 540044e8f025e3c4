// The window half of the program, kept in a module of its own so that the executable, which also
// runs as root under pkexec, links no toolkit.
#include "MillisecondClock.hpp"
#include "StartedCommands.hpp"
#include "ToolkitMessages.hpp"
#include "Unit1.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <gtkmm/application.h>
#include <string_view>
#include <unistd.h>

namespace {

// How long a closed window's process stays for the commands the user clicked for: time enough to
// find the password dialog and to fetch an administrator, and not so long that a process with no
// window lingers unseen. A command blocked on an output that nobody reads would otherwise keep it
// for ever, and one that waits for a person looks just the same from here.
constexpr std::uint64_t ClosedWindowWaitMs = std::uint64_t{5} * 60 * 1000;
// And then for what the outputs still hold, however slowly they are read.
constexpr std::uint64_t LastOutputMs = 1000;

// Tests may shorten the wait, never lengthen it.
std::uint64_t ClosedWindowWait()
{
    const char* shorter = std::getenv("KORVANE_TEST_CLOSED_WINDOW_WAIT_MS");
    if (!shorter) return ClosedWindowWaitMs;
    const std::string_view text(shorter);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return ClosedWindowWaitMs;
    return std::min(value, ClosedWindowWaitMs);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int korvane_window_main()
{
    // A reader of our output that goes away must not end the window; the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
    // Before the toolkit has anything to say. GLib keeps its writer to the very end of the process,
    // past every destructor of ours, so what it writes to is never destroyed.
    static ConsoleOutput& console = *new ConsoleOutput(STDOUT_FILENO);
    static ConsoleOutput& errors = *new ConsoleOutput(STDERR_FILENO);
    SendToolkitMessagesTo(console, errors);
    static LogScanner scanner(MonotonicMilliseconds, [](std::string_view text) { console.Echo(text); });
    int status = 0;
    {
        // The arguments stay with us: the application object would try to open them as files.
        auto application = Gtk::Application::create("io.korvane.Korvane", Gio::APPLICATION_NON_UNIQUE);
        StartedCommands started;
        {
            TForm1 Form1(scanner, console, errors, started);
            status = application->run(Form1);
        }
        // The window is gone with its timer and its ends of the log reader's pipes: nothing more is
        // read or echoed, and only what the user clicked for is waited on.
        const std::uint64_t wait = ClosedWindowWait();
        EndOutputsBy(MonotonicMilliseconds() + wait + LastOutputMs);
        if (!started.WaitForAll(wait)) started.GiveUp(errors);
    }
    // What the outputs still hold goes out as the process exits, within the bound.
    return status;
}

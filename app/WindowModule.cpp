// The window half of the program, kept in a module of its own so that the executable, which also
// runs as root under pkexec, links no toolkit.
#include "MillisecondClock.hpp"
#include "ToolkitMessages.hpp"
#include "Unit1.hpp"

#include <csignal>
#include <gtkmm/application.h>
#include <string_view>
#include <unistd.h>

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
        TForm1 Form1(scanner, console, errors);
        status = application->run(Form1);
        Form1.WaitForStartedCommands();
    }
    // What the outputs still hold, the toolkit's last words among them, as their destructors would
    // have given it.
    for (ConsoleOutput* output : {&console, &errors}) {
        output->Flush();
        output->Drain(100);
    }
    return status;
}

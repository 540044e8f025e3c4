// The window half of the program, kept in a module of its own so that the executable, which also
// runs as root under pkexec, links no toolkit.
#include "MillisecondClock.hpp"
#include "Unit1.hpp"

#include <csignal>
#include <gtkmm/application.h>
#include <string_view>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int korvane_window_main()
{
    // The arguments stay with us: the application object would try to open them as files.
    auto application = Gtk::Application::create("io.korvane.Korvane", Gio::APPLICATION_NON_UNIQUE);
    // A reader of our output that goes away must not end the window; the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
    static ConsoleOutput console(STDOUT_FILENO);
    static LogScanner scanner(MonotonicMilliseconds, [](std::string_view text) { console.Echo(text); });
    TForm1 Form1(scanner, console);
    return application->run(Form1);
}

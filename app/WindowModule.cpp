// The window half of the program, kept in a module of its own so that the executable, which also
// runs as root under pkexec, links no toolkit.
#include "MillisecondClock.hpp"
#include "Unit1.hpp"

#include <cstdio>
#include <gtkmm/application.h>

extern "C" __attribute__((visibility("default"))) int korvane_window_main()
{
    // The arguments stay with us: the application object would try to open them as files.
    auto application = Gtk::Application::create("io.korvane.Korvane", Gio::APPLICATION_NON_UNIQUE);
    static LogScanner scanner(MonotonicMilliseconds, stdout);
    TForm1 Form1(scanner);
    return application->run(Form1);
}

// The baseline for the window benchmark: the least a gtkmm window with a 15 ms timer can be.
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

int main()
{
    auto application = Gtk::Application::create("io.korvane.MinimalWindow", Gio::APPLICATION_NON_UNIQUE);
    Gtk::Window window;
    window.set_title("Minimal");
    window.set_default_size(320, 240);
    auto timer = Glib::signal_timeout().connect([] { return true; }, 15);
    const int status = application->run(window);
    timer.disconnect();
    return status;
}

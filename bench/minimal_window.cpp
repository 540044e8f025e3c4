// The baseline for the window benchmark: the least a gtkmm window with a 15 ms timer can be.
// Given a text, it also shows that in one label: the least a window that draws any text can be.
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

int main(int argc, char** argv)
{
    auto application = Gtk::Application::create("io.korvane.MinimalWindow", Gio::APPLICATION_NON_UNIQUE);
    Gtk::Window window;
    window.set_title("Minimal");
    window.set_default_size(320, 240);
    Gtk::Label label;
    if (argc > 1) {
        label.set_text(argv[1]);
        window.add(label);
        label.show();
    }
    auto timer = Glib::signal_timeout().connect([] { return true; }, 15);
    const int status = application->run(window);
    timer.disconnect();
    return status;
}

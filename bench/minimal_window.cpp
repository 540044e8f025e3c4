// The reference for the window benchmark: the least a gtkmm window can be that does the same
// visible work as ours: one line of text in the same font, and a mark that blinks every 250 ms,
// checked by a 15 ms timer.
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <chrono>

int main()
{
    auto application = Gtk::Application::create("io.korvane.ReferenceWindow", Gio::APPLICATION_NON_UNIQUE);
    Gtk::Window window;
    window.set_title("Reference");
    window.set_default_size(320, 240);
    Gtk::Box row;
    Gtk::Label mark("*");
    Gtk::Label text;
    text.set_markup("<span font='Monospace 14.25'>vid = 0x0000</span>");
    row.pack_start(mark, Gtk::PACK_SHRINK);
    row.pack_start(text, Gtk::PACK_SHRINK);
    window.add(row);
    row.show_all();
    mark.set_no_show_all(true);
    auto timer = Glib::signal_timeout().connect(
        [&mark] {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            mark.set_visible(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() / 250 % 2 == 1);
            return true;
        },
        15);
    const int status = application->run(window);
    timer.disconnect();
    return status;
}

// The reference for the window benchmark: a plain gtkmm window with the same widget tree as ours
// (two labels in the same font, three buttons, a mark over the first label that blinks every
// 250 ms, checked by a 15 ms timer), and nothing else: no log reader, no scanner, no console.
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <chrono>

int main()
{
    auto application = Gtk::Application::create("io.korvane.ReferenceWindow", Gio::APPLICATION_NON_UNIQUE);
    Gtk::Window window;
    window.set_title("Reference");
    window.set_default_size(320, 240);
    Gtk::Box column(Gtk::ORIENTATION_VERTICAL);
    Gtk::Overlay vendorRow;
    Gtk::Label label1, label2, mark("*");
    label1.set_markup("<span font='Monospace 14.25'>vid = 0x0000</span>");
    label2.set_markup("<span font='Monospace 14.25'>pid = 0x0000</span>");
    Gtk::Button button1("erase existing rule"), button2("add self to  \"plugdev\"  group"),
        button3("add self to  \"dialout\"  group");
    mark.set_halign(Gtk::ALIGN_START);
    // As ours: the overlay opens the mark's place only for a mark it finds there when it is mapped.
    vendorRow.signal_map().connect([&mark] { mark.set_child_visible(false); }, true);
    vendorRow.add(label1);
    vendorRow.add_overlay(mark);
    column.set_halign(Gtk::ALIGN_CENTER);
    column.set_valign(Gtk::ALIGN_START);
    for (Gtk::Widget* widget : {static_cast<Gtk::Widget*>(&vendorRow), static_cast<Gtk::Widget*>(&label2),
                                static_cast<Gtk::Widget*>(&button1), static_cast<Gtk::Widget*>(&button2),
                                static_cast<Gtk::Widget*>(&button3)})
        column.pack_start(*widget, Gtk::PACK_SHRINK);
    for (auto* button : {&button1, &button2, &button3}) button->set_size_request(224, 28);
    window.add(column);
    column.show_all();
    auto timer = Glib::signal_timeout().connect(
        [&mark] {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            const bool shown = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() / 250 % 2 == 1;
            if (mark.get_child_visible() != shown) mark.set_child_visible(shown);
            return true;
        },
        15);
    const int status = application->run(window);
    timer.disconnect();
    return status;
}

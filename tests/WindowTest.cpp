#include "WindowFixture.hpp"

#include <gdkmm/pixbuf.h>

namespace {

TEST_F(Window, StartsWithNoDeviceAndTheFirstTickOffersAnErase)
{
    NewForm();
    EXPECT_EQ(form->get_title(), "Korvane");
    EXPECT_EQ(form->Label1.get_text(), "vid = 0x0000");
    EXPECT_EQ(form->Label2.get_text(), "pid = 0x0000");
    EXPECT_EQ(form->Label3.get_text(), "*");
    EXPECT_EQ(form->Button1.get_label(), "update rule for vid : pid");
    EXPECT_EQ(form->Button2.get_label(), "add self to  \"plugdev\"  group");
    EXPECT_EQ(form->Button3.get_label(), "add self to  \"dialout\"  group");
    form->show();
    EXPECT_FALSE(form->Label3.get_mapped());
    form->Timer1Timer();
    EXPECT_EQ(form->Button1.get_label(), "erase existing rule");
    EXPECT_FALSE(scanner.CaptionPending);
    EXPECT_FALSE(form->Process1.Running()) << "the log reader starts on activation, not before";
}

// The toolkit's messages into a stderr nobody reads are dropped; once it is read again, the ticks
// tell the drop there, as they do on stdout, without waiting for a later message to carry it.
TEST_F(Window, TheTicksTellADropOnStandardErrorToo)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    errors = std::make_unique<ConsoleOutput>(fds[1]);
    NewForm();
    const std::string warning = "(korvane:42): Gtk-WARNING **: 02:31:07.123: a warning\n";
    for (std::size_t said = 0; said < 4 * ConsoleOutput::Capacity; said += warning.size()) errors->EchoWhole(warning);
    std::string seen;
    const bool told = PumpUntil([&] {
        form->Timer1Timer();
        char bytes[65536];
        for (ssize_t n; (n = ::read(fds[0], bytes, sizeof bytes)) > 0;) seen.append(bytes, static_cast<std::size_t>(n));
        return seen.find(" bytes of output not shown]\n") != std::string::npos;
    });
    form.reset();
    errors.reset();
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(told) << "no note of the drop on standard error";
    // Before the note, whole warnings only.
    const std::size_t note = seen.find("[korvane: ");
    EXPECT_EQ(note % warning.size(), 0u) << "a warning was cut: "
                                         << seen.substr(note - std::min(note, std::size_t{100}), 200);
}

TEST_F(Window, CarriesItsOwnIconInTheSizesTaskBarsShow)
{
    NewForm();
    std::vector<int> sizes;
    for (const auto& icon : form->get_icon_list()) {
        sizes.push_back(icon->get_width());
        EXPECT_EQ(icon->get_height(), icon->get_width());
        ASSERT_TRUE(icon->get_has_alpha());
        // Drawn, not blank: some pixel is opaque.
        const auto* pixels = icon->get_pixels();
        bool opaque = false;
        for (int y = 0; y < icon->get_height() && !opaque; ++y) {
            for (int x = 0; x < icon->get_width() && !opaque; ++x) {
                opaque = pixels[y * icon->get_rowstride() + x * icon->get_n_channels() + 3] == 255;
            }
        }
        EXPECT_TRUE(opaque) << "the " << icon->get_width() << " pixel icon is blank";
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48}));
}

TEST_F(Window, OneLogReaderHoweverOftenTheWindowIsActivated)
{
    auto& window = ShowForm();
    Gtk::Window other;
    other.set_title("other");
    for (int round = 0; round < 3; ++round) {
        other.present();
        ASSERT_TRUE(PumpUntil([&] { return other.is_active(); }));
        window.present();
        ASSERT_TRUE(PumpUntil([&] { return window.is_active(); }));
    }
    PumpFor(100);
    EXPECT_EQ(Starts(), 1);
    EXPECT_TRUE(window.Process1.Running());
}

TEST_F(Window, OldLogIsDroppedAndANewDeviceShowsAtOnceItsCaptionOnTheNextTick)
{
    auto& window = ShowForm();
    PumpFor(400); // ticks that could have read the old line, had it not been dropped
    EXPECT_EQ(window.Label1.get_text(), "vid = 0x0000");
    EXPECT_EQ(window.Label2.get_text(), "pid = 0x0000");
    ASSERT_EQ(window.Button1.get_label(), "erase existing rule");

    // Ticks called by hand from here on: no main loop runs between them.
    Feed("usb 1-1: New USB device found, idVendor=0483, idProduct=df11, bcdDevice= 2.00\n");
    window.Timer1Timer();
    EXPECT_EQ(window.Label1.get_text(), "vid = 0x0483");
    EXPECT_EQ(window.Label2.get_text(), "pid = 0xDF11");
    EXPECT_EQ(window.Button1.get_label(), "erase existing rule");
    window.Timer1Timer();
    EXPECT_EQ(window.Button1.get_label(), "update rule for vid : pid");

    // An unreadable device: back to no device, and to the erase caption one tick later.
    PumpFor(400);
    Feed("usb 1-2: New USB device found, idVendor=04\n83, idProduct=df11\n");
    window.Timer1Timer();
    EXPECT_EQ(window.Label1.get_text(), "vid = 0x0000");
    EXPECT_EQ(window.Button1.get_label(), "update rule for vid : pid");
    window.Timer1Timer();
    EXPECT_EQ(window.Button1.get_label(), "erase existing rule");
}

TEST_F(Window, NothingOfTheLogIsReadOnceTheWindowHasClosed)
{
    auto& window = ShowForm();
    window.hide();
    const std::string device = "usb 1-1: New USB device found, idVendor=0483, idProduct=df11, bcdDevice= 2.00\n";
    Feed(device);
    PumpFor(400); // ticks, had the timer outlived the window
    EXPECT_EQ(window.Label1.get_text(), "vid = 0x0000");
    EXPECT_GE(window.Process1.BytesReady(), device.size()) << "the log was read after the window closed";
}

// The pixels on the screen where the mark stands.
std::string PixelsAt(TForm1& window, const Gdk::Rectangle& place)
{
    const auto picture =
        Gdk::Pixbuf::create(window.get_window(), place.get_x(), place.get_y(), place.get_width(), place.get_height());
    return {reinterpret_cast<const char*>(picture->get_pixels()),
            static_cast<std::size_t>(picture->get_rowstride() * picture->get_height())};
}

TEST_F(Window, TheMarkBlinksOnTheScreenWhileTheLogReaderRunsWithoutLayingTheWindowOutAgain)
{
    auto& window = ShowForm();
    PumpFor(300); // the first caption change lays the window out, once
    int layouts = 0;
    auto counting = window.signal_size_allocate().connect([&](Gtk::Allocation&) { ++layouts; });
    bool shown = false, hidden = false;
    PumpUntil(
        [&] {
            (window.Label3.get_mapped() ? shown : hidden) = true;
            return false;
        },
        1200);
    counting.disconnect();
    EXPECT_TRUE(shown);
    EXPECT_TRUE(hidden);
    EXPECT_EQ(layouts, 0) << "each blink laid the whole window out again";

    // What a user sees: the mark's place drawn while it shows, and drawn as before once it does not.
    ASSERT_TRUE(PumpUntil([&] { return window.Label3.get_mapped(); }));
    int x = 0, y = 0;
    window.Label3.translate_coordinates(window, 0, 0, x, y);
    const Gdk::Rectangle place(x, y, window.Label3.get_allocated_width(), window.Label3.get_allocated_height());
    // The picture of the hidden mark is taken once the screen has settled: two reads in a row
    // agree, while the mark stays hidden.
    std::string without, last;
    ASSERT_TRUE(PumpUntil([&] {
        if (window.Label3.get_mapped()) {
            last.clear();
            return false;
        }
        const std::string now = PixelsAt(window, place);
        const bool settled = !last.empty() && now == last;
        last = now;
        if (settled) without = now;
        return settled;
    }));
    EXPECT_TRUE(PumpUntil([&] { return window.Label3.get_mapped() && PixelsAt(window, place) != without; }))
        << "the mark is never drawn";
    EXPECT_TRUE(PumpUntil([&] { return !window.Label3.get_mapped() && PixelsAt(window, place) == without; }))
        << "the mark is never erased";
}

TEST_F(Window, AReaderThatEndsAtOnceLeavesTheMarkHiddenAndTheWindowWorking)
{
    // What dmesg does where ordinary users may not read the kernel log.
    SetDmesg("echo 'dmesg: read kernel buffer failed: Operation not permitted' >&2\nexit 1\n");
    auto& window = ShowForm();
    // The mark shows for as long as the reader lives, which on a busy machine may be a blink; once
    // it has ended, the mark never shows again.
    ASSERT_TRUE(PumpUntil([&] { return !window.Process1.Running(); }));
    PumpFor(50); // a tick that takes a mark of the reader's last moments away
    bool shown = false;
    PumpUntil(
        [&] {
            shown = shown || window.Label3.get_mapped();
            return false;
        },
        800);
    EXPECT_FALSE(shown);
    EXPECT_EQ(window.Label1.get_text(), "vid = 0x0000");
    EXPECT_EQ(window.Button1.get_label(), "erase existing rule");
    EXPECT_TRUE(window.Button2.get_sensitive());
}

TEST_F(Window, AReaderThatCannotStartIsReportedOnceAndTheWindowCarriesOn)
{
    ::setenv("PATH", dir.c_str(), 1); // no sh anywhere on it
    ErrorReportAnswers reports;
    auto& window = ShowForm();
    ASSERT_TRUE(PumpUntil([&] { return !reports.texts.empty(); }));
    Gtk::Window other;
    other.present();
    PumpUntil([&] { return other.is_active(); });
    window.present();
    PumpUntil([&] { return window.is_active(); });
    PumpFor(300);

    ASSERT_EQ(reports.texts.size(), 1u) << "reported again on a later activation";
    EXPECT_EQ(reports.texts[0], "Executable not found: \"sh\".\n\nPress OK to ignore and risk data corruption.\n"
                                "Press Abort to kill the program.");
    EXPECT_EQ(reports.buttons, (std::vector<std::string>{"OK", "Abort"}));
    EXPECT_TRUE(reports.modal);
    EXPECT_FALSE(window.Label3.get_mapped());
    EXPECT_EQ(window.Button1.get_label(), "erase existing rule") << "ticks go on after the report";
}

// Where a widget stands in the window's client area.
Gdk::Rectangle Place(Gtk::Widget& widget, Gtk::Window& window)
{
    int x = 0, y = 0;
    widget.translate_coordinates(window, 0, 0, x, y);
    return Gdk::Rectangle(x, y, widget.get_allocated_width(), widget.get_allocated_height());
}

void ExpectCentredChain(TForm1& window)
{
    const int width = window.get_allocated_width();
    const auto label1 = Place(window.Label1, window), label2 = Place(window.Label2, window);
    const auto button1 = Place(window.Button1, window), button2 = Place(window.Button2, window);
    const auto button3 = Place(window.Button3, window);
    EXPECT_EQ(label1.get_y(), 24);
    EXPECT_EQ(label2.get_y(), label1.get_y() + label1.get_height() + 8);
    EXPECT_EQ(button1.get_y(), label2.get_y() + label2.get_height() + 24);
    EXPECT_EQ(button2.get_y(), button1.get_y() + button1.get_height() + 16);
    EXPECT_EQ(button3.get_y(), button2.get_y() + button2.get_height() + 16);
    for (const auto& r : {label1, label2, button1, button2, button3}) {
        EXPECT_NEAR(r.get_x() + r.get_width() / 2.0, width / 2.0, 1.0) << "at y " << r.get_y();
    }
    for (const auto& r : {button1, button2, button3}) {
        EXPECT_EQ(r.get_width(), 224);
        EXPECT_EQ(r.get_height(), 28);
    }
    // The blinking mark is laid out only while shown: wait for a moment it is, and in place.
    const auto markInPlace = [&] {
        if (!window.Label3.get_mapped()) return false;
        const auto mark = Place(window.Label3, window);
        return mark.get_x() == button1.get_x() &&
               std::abs(2 * mark.get_y() + mark.get_height() - 2 * label1.get_y() - label1.get_height()) <= 2;
    };
    EXPECT_TRUE(PumpUntil(markInPlace, 3000)) << "the mark never stood left of Button1, level with Label1";
}

TEST_F(Window, LayoutAtItsPlaceStaysCentredWhenResized)
{
    auto& window = ShowForm();
    PumpFor(100);
    int x = 0, y = 0, width = 0, height = 0;
    window.get_position(x, y);
    window.get_size(width, height);
    EXPECT_EQ(x, 716);
    EXPECT_EQ(y, 225);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    // The ids in a monospaced font with characters 19 pixels high (at this server's 96 dpi).
    auto layout = window.Label1.create_pango_layout("");
    auto attributes = window.Label1.get_attributes();
    layout->set_attributes(attributes);
    int narrowWidth = 0, wideWidth = 0, lineHeight = 0, unused = 0;
    layout->set_text("iiiiiiii");
    layout->get_pixel_size(narrowWidth, unused);
    layout->set_text("MMMMMMMM");
    layout->get_pixel_size(wideWidth, lineHeight);
    EXPECT_EQ(narrowWidth, wideWidth);
    // Owned as handed over: pangomm 2.46.4's get_metrics() takes a reference of its own and never
    // drops the one it was given.
    const Pango::FontDescription font("Monospace 14.25");
    auto* handedOver = pango_context_get_metrics(layout->get_context()->gobj(), font.gobj(), nullptr);
    const Pango::FontMetrics metrics(handedOver, false);
    EXPECT_EQ(lineHeight, window.Label1.get_allocated_height());
    EXPECT_NEAR((metrics.get_ascent() + metrics.get_descent()) / double(PANGO_SCALE), lineHeight, 1.0);
    ExpectCentredChain(window);

    window.resize(520, 400);
    ASSERT_TRUE(PumpUntil([&] { return window.get_allocated_width() == 520; }));
    PumpFor(100);
    ExpectCentredChain(window);
}

} // namespace

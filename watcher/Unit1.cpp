#include "Unit1.hpp"

#include "ErrorReportText.hpp"
#include "MillisecondClock.hpp"
#include "OwnExecutable.hpp"
#include "ToolkitMessages.hpp"
#include "UserName.hpp"
#include "WindowIcon.hpp"

#include <chrono>
#include <gdkmm/pixbufloader.h>
#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/messagedialog.h>
#include <pangomm/attrlist.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int ButtonWidth = 224;
constexpr int ButtonHeight = 28;
constexpr const char* UpdateCaption = "update rule for vid : pid";
constexpr const char* EraseCaption = "erase existing rule";
// The old log is over once its reader has been quiet as long as the pause that ends a burst, or at
// the latest after the limit. A slow machine's reader pauses for tens of milliseconds within the
// old log; since the drop runs on the ticks, waiting longer freezes nothing.
constexpr std::uint64_t OldLogQuietMs = 300;
constexpr std::uint64_t OldLogLimitMs = 5000;
// Where the system keeps usermod; the user's PATH may lack them (Debian's lacks sbin).
constexpr const char* SystemProgramPath = "/usr/sbin:/sbin:/usr/bin:/bin";

// 19 pixels at 96 dpi, given in points so that the text follows the screen's resolution.
Pango::AttrList IdFont()
{
    Pango::FontDescription font("Monospace");
    font.set_size(19 * 72 * PANGO_SCALE / 96);
    Pango::AttrList attributes;
    auto attribute = Pango::Attribute::create_attr_font_desc(font);
    attributes.insert(attribute);
    return attributes;
}

// Themes pad buttons beyond 28 pixels; the layout wants exactly that height.
void MakeCompact(Gtk::Button& button)
{
    static const auto css = [] {
        auto provider = Gtk::CssProvider::create();
        provider->load_from_data("button { min-height: 0; padding-top: 0; padding-bottom: 0; }");
        return provider;
    }();
    button.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    button.set_size_request(ButtonWidth, ButtonHeight);
}

std::vector<Glib::RefPtr<Gdk::Pixbuf>> WindowIcons()
{
    std::vector<Glib::RefPtr<Gdk::Pixbuf>> icons;
    for (const auto& png : WindowIconPngs()) {
        auto loader = Gdk::PixbufLoader::create("png");
        loader->write(png.data, png.size);
        loader->close();
        icons.push_back(loader->get_pixbuf());
    }
    return icons;
}

} // namespace

TForm1::TForm1(LogScanner& logScanner, ConsoleOutput& consoleOutput, ConsoleOutput& errorOutput,
               StartedCommands& startedCommands)
    : Label1(logScanner.Label1Text),
      Label2(logScanner.Label2Text),
      Label3("*"),
      Button1(UpdateCaption),
      Button2("add self to  \"plugdev\"  group"),
      Button3("add self to  \"dialout\"  group"),
      scanner(logScanner),
      console(consoleOutput),
      errors(errorOutput),
      started(startedCommands),
      OwnExecutable(OwnExecutablePath()),
      OldLog(OldLogQuietMs, OldLogLimitMs),
      column(Gtk::ORIENTATION_VERTICAL)
{
    set_title("Korvane");
    set_default_size(320, 240);
    move(716, 225);
    set_resizable(true);
    set_icon_list(WindowIcons());

    Process1.Executable = "sh";
    Process1.Parameters = {"-c", "dmesg -t -w"};
    Process1.UsePipes = true;

    auto idFont = IdFont();
    Label1.set_attributes(idFont);
    Label2.set_attributes(idFont);
    Label1.set_halign(Gtk::ALIGN_CENTER);
    Label2.set_halign(Gtk::ALIGN_CENTER);
    Label3.set_halign(Gtk::ALIGN_START);
    Label3.set_valign(Gtk::ALIGN_CENTER);
    for (auto* button : {&Button1, &Button2, &Button3}) MakeCompact(*button);

    // One centred column; its width is the buttons', so the mark's left edge is Button1's.
    vendorRow.add(Label1);
    vendorRow.add_overlay(Label3);
    vendorRow.set_margin_top(24);
    Label2.set_margin_top(8);
    Button1.set_margin_top(24);
    Button2.set_margin_top(16);
    Button3.set_margin_top(16);
    column.set_halign(Gtk::ALIGN_CENTER);
    column.set_valign(Gtk::ALIGN_START);
    column.pack_start(vendorRow, Gtk::PACK_SHRINK);
    column.pack_start(Label2, Gtk::PACK_SHRINK);
    column.pack_start(Button1, Gtk::PACK_SHRINK);
    column.pack_start(Button2, Gtk::PACK_SHRINK);
    column.pack_start(Button3, Gtk::PACK_SHRINK);
    add(column);
    column.show_all();

    Button1.signal_clicked().connect(sigc::bind(sigc::mem_fun(*this, &TForm1::ReportErrors), &TForm1::Button1Click));
    Button2.signal_clicked().connect(sigc::bind(sigc::mem_fun(*this, &TForm1::ReportErrors), &TForm1::Button2Click));
    Button3.signal_clicked().connect(sigc::bind(sigc::mem_fun(*this, &TForm1::ReportErrors), &TForm1::Button3Click));
    signal_hide().connect(sigc::bind(sigc::mem_fun(*this, &TForm1::ReportErrors), &TForm1::FormClose));
    property_is_active().signal_changed().connect(sigc::mem_fun(*this, &TForm1::OnActiveChanged));
    vendorRow.signal_map().connect(sigc::mem_fun(*this, &TForm1::OnVendorRowMapped), true);
    Timer1 = Glib::signal_timeout().connect(sigc::mem_fun(*this, &TForm1::OnTimer1), 15);
    SayLastWordsWhenTheDisplayIsLost();
}

TForm1::~TForm1()
{
    Timer1.disconnect();
}

void TForm1::ReportErrors(Handler handler)
{
    try {
        (this->*handler)();
    } catch (const std::exception& error) {
        ShowErrorReport(error.what());
    }
}

void TForm1::ShowErrorReport(const std::string& message)
{
    Gtk::MessageDialog dialog(*this, ErrorReportText(message), false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_NONE, true);
    dialog.add_button("OK", Gtk::RESPONSE_OK);
    dialog.add_button("Abort", Gtk::RESPONSE_CANCEL);
    if (dialog.run() == Gtk::RESPONSE_CANCEL) {
        // At once: no handler, timer or destructor runs after the user chose to kill the program,
        // and what the output does not take now is not waited for.
        console.Flush();
        errors.Flush();
        ::_exit(0);
    }
}

bool TForm1::OnTimer1()
{
    ReportErrors(&TForm1::Timer1Timer);
    return true;
}

// The mark blinks by being mapped and unmapped in the place kept for it: showing and hiding it
// would lay the whole window out again, four times a second. The overlay opens that place only
// for a mark it finds there when it is mapped, so the mark is taken away just after, before anything
// is drawn.
void TForm1::OnVendorRowMapped()
{
    Label3.set_child_visible(false);
}

void TForm1::OnActiveChanged()
{
    if (is_active()) ReportErrors(&TForm1::FormActivate);
}

void TForm1::FormActivate()
{
    if (!FirstActivation) return;
    FirstActivation = false;
    Process1.Execute();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Only what comes after the log as it stood at start is news. The rest of the old log is
    // dropped on the ticks that follow, so that the window is not held any longer.
    OldLog.Begin(MonotonicMilliseconds());
    CountDroppedOldLog();
}

void TForm1::Timer1Timer()
{
    const bool logRunning = Process1.Running();
    const bool markShown = logRunning && (MonotonicMilliseconds() / 250) % 2 == 1;
    if (Label3.get_child_visible() != markShown) Label3.set_child_visible(markShown);

    if (scanner.CaptionPending) {
        const bool noDevice = scanner.CurrentVid == NoDeviceId || scanner.CurrentPid == NoDeviceId;
        Button1.set_label(noDevice ? EraseCaption : UpdateCaption);
    }
    scanner.CaptionPending = false;

    if (OldLog.Active()) {
        CountDroppedOldLog();
    } else if (logRunning && Process1.BytesReady() > 0) {
        scanner.ScanStep([this](char* buffer, std::size_t max) { return Process1.Read(buffer, max); });
        Label1.set_text(scanner.Label1Text);
        Label2.set_text(scanner.Label2Text);
    }

    PassOnLogReaderComplaints();
    console.Flush();
    errors.Flush();
    StartPrintedCommands();
}

// Also once it has ended: its last complaint is often why it ended.
void TForm1::PassOnLogReaderComplaints()
{
    const std::string complaints = Process1.TakeErrorOutput();
    if (!complaints.empty()) errors.Echo(complaints);
}

// The clock is read after the drop, so that a drop that took long is not counted as a quiet time.
void TForm1::CountDroppedOldLog()
{
    const std::size_t dropped = Process1.DiscardReadyOutput();
    OldLog.Count(dropped, MonotonicMilliseconds());
}

void TForm1::Button1Click()
{
    const std::string vid = "0x" + FormatHexId(scanner.CurrentVid, 4);
    const std::string pid = "0x" + FormatHexId(scanner.CurrentPid, 4);
    StartProcess2({OwnExecutable, vid, pid});
}

void TForm1::Button2Click()
{
    AddSelfToGroup("plugdev");
}

void TForm1::Button3Click()
{
    AddSelfToGroup("dialout");
}

void TForm1::AddSelfToGroup(const std::string& group)
{
    const std::string user = CurrentUserName();
    console.Say("adding <" + user + "> to " + group + " group\n\n");
    // pkexec would look a bare name up in the user's PATH.
    const std::string usermod = FindExecutable("usermod", SystemProgramPath);
    if (usermod.empty()) throw ProcessError("Executable not found: \"usermod\"");
    WaitingCommands.push_back(
        {console.Mark(), MonotonicMilliseconds() + LongestWaitForMessageMs, {usermod, "-a", "-G", group, user}});
    StartPrintedCommands();
}

// The user clicked for these commands: closing the window within their wait must not lose them,
// and one that cannot start must not take those behind it along. Nothing of the log is read or
// echoed once the window has closed, however long the main loop then takes to end.
void TForm1::FormClose()
{
    Timer1.disconnect();
    PassOnLogReaderComplaints();
    while (!WaitingCommands.empty()) ReportErrors(&TForm1::StartFirstWaitingCommand);
}

void TForm1::StartPrintedCommands()
{
    const auto due = [this](const WaitingCommand& command) {
        return console.Reached(command.printedUpTo) || MonotonicMilliseconds() >= command.startBy;
    };
    while (!WaitingCommands.empty() && due(WaitingCommands.front())) StartFirstWaitingCommand();
}

// Taken off the queue before it starts, so that a start that fails is reported once, not retried.
void TForm1::StartFirstWaitingCommand()
{
    auto parameters = std::move(WaitingCommands.front().parameters);
    WaitingCommands.pop_front();
    StartProcess2(std::move(parameters));
}

void TForm1::StartProcess2(std::vector<std::string> parameters)
{
    Process2.Executable = "pkexec";
    Process2.Parameters = std::move(parameters);
    Process2.Execute();
    // pkexec must stay our own child (it refuses to serve a parent that is gone), so it is not
    // waited for but reaped by the main loop once it ends.
    std::string command = Process2.Executable;
    for (const auto& parameter : Process2.Parameters) command.append(" ").append(parameter);
    started.Watch(Process2.ProcessId(), std::move(command));
}

#pragma once

#include "ConsoleOutput.hpp"
#include "LogScanner.hpp"
#include "OldLogDrop.hpp"
#include "Process.hpp"
#include "StartedCommands.hpp"

#include <cstdint>
#include <deque>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>
#include <string>
#include <vector>

// The main window: shows the device found last in the kernel log and offers the three actions.
class TForm1 : public Gtk::Window {
public:
    // The scanner and the outputs outlive the window; the program keeps one of each for its whole life.
    // The commands started outlive it too: the process waits for them once the window has closed.
    TForm1(LogScanner& logScanner, ConsoleOutput& consoleOutput, ConsoleOutput& errorOutput,
           StartedCommands& startedCommands);
    ~TForm1() override;

    // Event handlers, called through ReportErrors by the signals wired in the constructor.
    void FormActivate();
    void Timer1Timer();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void FormClose();

    Gtk::Label Label1;
    Gtk::Label Label2;
    Gtk::Label Label3;
    Gtk::Button Button1;
    Gtk::Button Button2;
    Gtk::Button Button3;
    Process Process1; // the kernel log reader, on pipes
    Process Process2; // the privileged commands, on our own terminal
    // Whether the log as it stood when the reader started is still being dropped.
    bool DroppingOldLog() const { return OldLog.Active(); }

private:
    using Handler = void (TForm1::*)();
    // Runs a handler; an error that leaves it goes to the error report.
    void ReportErrors(Handler handler);
    void ShowErrorReport(const std::string& message);
    void AddSelfToGroup(const std::string& group);
    void StartProcess2(std::vector<std::string> parameters);
    // Starts the waiting commands whose message went out or whose wait is over.
    void StartPrintedCommands();
    void StartFirstWaitingCommand();
    bool OnTimer1();
    void PassOnLogReaderComplaints();
    void CountDroppedOldLog();
    void OnActiveChanged();
    void OnVendorRowMapped();

    LogScanner& scanner;
    ConsoleOutput& console;
    ConsoleOutput& errors;
    // Commands for pkexec that wait until what we printed before them has reached the terminal,
    // but not for an output that has stalled: the user clicked for the command, not the message.
    static constexpr std::uint64_t LongestWaitForMessageMs = 1000;
    struct WaitingCommand {
        std::uint64_t printedUpTo;
        std::uint64_t startBy; // on the millisecond clock
        std::vector<std::string> parameters;
    };
    std::deque<WaitingCommand> WaitingCommands;
    StartedCommands& started;
    // Taken once: after an upgrade replaced the file, /proc/self/exe names a deleted one, while this
    // path leads to the rule writer now installed.
    const std::string OwnExecutable;
    bool FirstActivation = true;
    OldLogDrop OldLog;
    Gtk::Box column;
    Gtk::Overlay vendorRow; // Label1, with the activity mark Label3 over its left edge
    sigc::connection Timer1;
};

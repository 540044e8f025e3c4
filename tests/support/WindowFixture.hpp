#pragma once

// The window on a real X server with a window manager (see tools/with-x-session), fed by a
// stand-in dmesg first on PATH.
#include "MillisecondClock.hpp"
#include "ScratchDirectory.hpp"
#include "Unit1.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/application.h>
#include <gtkmm/messagedialog.h>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Answers every error report with OK, as a user would, from the loop the modal dialog runs;
// keeps each report's text and the labels of its buttons.
class ErrorReportAnswers {
public:
    ErrorReportAnswers()
    {
        timer = Glib::signal_timeout().connect(
            [this] {
                for (auto* toplevel : Gtk::Window::list_toplevels()) {
                    auto* dialog = dynamic_cast<Gtk::MessageDialog*>(toplevel);
                    if (!dialog || !dialog->get_visible()) continue;
                    texts.push_back(dialog->property_text().get_value());
                    for (int response : {Gtk::RESPONSE_OK, Gtk::RESPONSE_CANCEL}) {
                        auto* button = dynamic_cast<Gtk::Button*>(dialog->get_widget_for_response(response));
                        buttons.push_back(button ? button->get_label() : "(none)");
                    }
                    modal = modal && dialog->get_modal();
                    dialog->response(Gtk::RESPONSE_OK);
                }
                return true;
            },
            50);
    }
    ~ErrorReportAnswers() { timer.disconnect(); }

    std::vector<std::string> texts;
    std::vector<std::string> buttons;
    bool modal = true;

private:
    sigc::connection timer;
};

// Runs the main loop until the condition holds or the time is up.
template <class Condition> inline bool PumpUntil(Condition condition, int milliseconds = 5000)
{
    const auto end = MonotonicMilliseconds() + static_cast<std::uint64_t>(milliseconds);
    auto context = Glib::MainContext::get_default();
    while (!condition()) {
        if (MonotonicMilliseconds() > end) return false;
        if (!context->iteration(false)) usleep(1000);
    }
    return true;
}

inline void PumpFor(int milliseconds)
{
    PumpUntil([] { return false; }, milliseconds);
}

// Debian's PATH for an ordinary user: no sbin directories.
inline constexpr const char* UserPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";

// A scratch directory whose `dmesg` records each start in `starts`, prints the old log of a machine
// that has been up a while (more than a pipe holds, with USB devices throughout, as dmesg passes it
// on: 4 kB at a time), then passes on whatever the test writes into the fifo `feed`.
class Window : public testing::Test {
protected:
    static constexpr std::size_t OldLogBytes = 200 * 1024;

    void SetUp() override
    {
        savedPath = std::getenv("PATH");
        ASSERT_EQ(::mkfifo((dir + "/feed").c_str(), 0600), 0);
        // Read and write, so that opening never waits and the reader never sees an end.
        feed = ::open((dir + "/feed").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(feed, 0);
        WriteOldLog(dir + "/old-log");
        SetDmesg("echo started >> " + dir +
                 "/starts\n"
                 "dd if=" +
                 dir +
                 "/old-log bs=4096 status=none\n"
                 "exec cat " +
                 dir + "/feed\n");
        ::setenv("PATH", (dir + ":" + UserPath).c_str(), 1);
    }

    static void WriteOldLog(const std::string& path)
    {
        std::ofstream log(path);
        for (std::size_t line = 0; log.tellp() < static_cast<std::streamoff>(OldLogBytes); ++line) {
            if (line % 100 == 0)
                log << "usb 1-" << line / 100 << ": New USB device found, idVendor=1d50, idProduct=6018\n";
            else
                log << "ACPI: \\_SB_.PCI0.GP17.XHC" << line << ": old message of a machine that has been up a while\n";
        }
        log << "usb 2-1: New USB device found, idVendor=05e3, idProduct=0610, bcdDevice=93.11\n"
               "hub 2-1:1.0: USB hub found\n";
    }

    void TearDown() override
    {
        form.reset();
        // Its watches first: the main loop must not look for children that are reaped below.
        started.reset();
        EndChildren();
        console.reset();
        errors.reset();
        ::close(feed);
        ::setenv("PATH", savedPath.c_str(), 1);
    }

    // Whatever the test started, the stand-in log reader and commands that outlived a wait, ends
    // with it, reaped: no test leaves a process or a zombie to the next.
    static void EndChildren()
    {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream children(task.path() / "children");
            for (pid_t pid; children >> pid;) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
    }

    void SetDmesg(const std::string& script)
    {
        const std::string path = dir + "/dmesg";
        std::ofstream(path) << "#!/bin/sh\n" << script;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    // Made once the test has set up its standard output, which the console writes to.
    TForm1& NewForm()
    {
        if (!console) console = std::make_unique<ConsoleOutput>(STDOUT_FILENO);
        if (!errors) errors = std::make_unique<ConsoleOutput>(STDERR_FILENO);
        form = std::make_unique<TForm1>(scanner, *console, *errors, *started);
        return *form;
    }

    TForm1& ShowForm()
    {
        NewForm();
        // Shown and asked to be active, as a launcher does: the window manager may not give a new
        // window the focus by itself while it is still starting up.
        form->present();
        EXPECT_TRUE(PumpUntil([&] { return form->is_active(); }, 20000)) << "the window never became active";
        // What the tests feed from here on is news, not the old log.
        EXPECT_TRUE(PumpUntil([&] { return !form->DroppingOldLog(); })) << "the old log was never over";
        return *form;
    }

    void Feed(const std::string& text)
    {
        ASSERT_EQ(::write(feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // Waits without running the main loop, so that no tick takes the bytes before the test does.
        for (int i = 0; i < 500 && form->Process1.BytesReady() < text.size(); ++i) usleep(10000);
        ASSERT_GE(form->Process1.BytesReady(), text.size()) << "the stand-in log reader passed nothing on";
    }

    int Starts() const
    {
        std::ifstream in(dir + "/starts");
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

    ScratchDirectory scratch{"window"};
    std::string dir = scratch.Path();
    std::string savedPath;
    int feed = -1;
    std::unique_ptr<ConsoleOutput> console;
    std::unique_ptr<ConsoleOutput> errors;
    LogScanner scanner{MonotonicMilliseconds, [this](std::string_view text) {
                           if (console) console->Echo(text);
                       }};
    std::unique_ptr<StartedCommands> started = std::make_unique<StartedCommands>();
    std::unique_ptr<TForm1> form;
};

// The three buttons, with a stand-in pkexec first on PATH that records how it was started.
#include "ProcessState.hpp"
#include "WindowFixture.hpp"

#include <algorithm>
#include <pwd.h>
#include <sstream>

namespace {

class Launcher : public Window {
protected:
    void SetUp() override
    {
        Window::SetUp();
        // One line per start, written at once so that two starts never mix their lines, once the user
        // has had time to answer: "started" says when it began, "calls" what it served and for whom.
        const std::string pkexec = dir + "/pkexec";
        std::ofstream(pkexec) << "#!/bin/sh\necho >> " << dir << "/started\nsleep 0.3\n"
                              << "line=\"$PPID|$(printf '%s|' \"$@\")\"\necho \"$line\" >> " << dir << "/calls\n";
        std::filesystem::permissions(pkexec, std::filesystem::perms::owner_all);
        // Our standard output, which the commands share, goes to a file the test can read.
        std::fflush(stdout);
        savedStdout = ::dup(STDOUT_FILENO);
        const int out = ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::close(out);
        if (const char* user = std::getenv("USER")) savedUser = user;
    }

    void TearDown() override
    {
        // Pass on what was caught, test reports included, so that the log stays complete.
        const std::string caught = Printed();
        ::dup2(savedStdout, STDOUT_FILENO);
        ::close(savedStdout);
        std::fputs(caught.c_str(), stdout);
        if (savedUser)
            ::setenv("USER", savedUser->c_str(), 1);
        else
            ::unsetenv("USER");
        Window::TearDown();
    }

    // The argument lists pkexec was started with, after checking that this process started it
    // and was still its parent when it served it.
    std::vector<std::string> Calls(std::size_t expected)
    {
        PumpUntil([&] { return CallsMade().size() >= expected; });
        return CallsMade();
    }

    std::vector<std::string> CallsMade()
    {
        std::vector<std::string> calls;
        std::ifstream in(dir + "/calls");
        const std::string parent = std::to_string(::getpid()) + "|";
        for (std::string call; std::getline(in, call);) {
            EXPECT_EQ(call.rfind(parent, 0), 0u) << "pkexec was not served for this process: " << call;
            calls.push_back(call.substr(parent.size()));
        }
        return calls;
    }

    std::string Printed()
    {
        std::fflush(stdout);
        std::ifstream in(dir + "/stdout");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::string OwnName() { return ::getpwuid(::getuid())->pw_name; }

    int savedStdout = -1;
    std::optional<std::string> savedUser;
};

TEST_F(Launcher, Button1WritesTheDeviceFoundLastOrErases)
{
    auto& window = ShowForm();
    const std::string self = std::filesystem::canonical(KORVANE_TEST_EXE).string() + "|";
    window.Button1.clicked(); // nothing found yet
    Calls(1);
    const std::string device = "usb 1-1: New USB device found, idVendor=0483, idProduct=df11, bcdDevice= 2.00\n";
    Feed(device);
    window.Timer1Timer();
    window.Button1.clicked();
    Calls(2);
    PumpFor(400);
    const std::string unreadable = "usb 1-2: New USB device found, idVendor=04\n83, idProduct=df11\n";
    Feed(unreadable);
    window.Timer1Timer();
    window.Button1.clicked();
    EXPECT_EQ(Calls(3), (std::vector<std::string>{self + "0xFFFFFFFF|0xFFFFFFFF|", self + "0x0483|0xDF11|",
                                                  self + "0xFFFFFFFF|0xFFFFFFFF|"}));
    // The echoed log, each burst after two line ends, and nothing of the window's own.
    EXPECT_EQ(Printed(), "\n\n" + device + "\n\n" + unreadable);
}

TEST_F(Launcher, GroupButtonsAddTheRealUserAndSaySo)
{
    auto& window = ShowForm();
    ::unsetenv("USER");
    window.Button2.clicked();
    window.Button3.clicked();
    window.Button3.clicked(); // a second quick click: a second, independent command
    const std::string user = OwnName();
    auto calls = Calls(3);
    std::sort(calls.begin(), calls.end()); // the commands run side by side
    // By its place in the system, which the user's PATH (here Debian's, without sbin) may not hold.
    EXPECT_EQ(calls, (std::vector<std::string>{"/usr/sbin/usermod|-a|-G|dialout|" + user + "|",
                                               "/usr/sbin/usermod|-a|-G|dialout|" + user + "|",
                                               "/usr/sbin/usermod|-a|-G|plugdev|" + user + "|"}));
    EXPECT_EQ(Printed(), "adding <" + user + "> to plugdev group\n\n" + "adding <" + user + "> to dialout group\n\n" +
                             "adding <" + user + "> to dialout group\n\n");
}

// A stalled output (korvane | less, left unscrolled) holds a group command back for a second at
// most: its message is kept, in its place, and reaches the output once it flows again.
TEST_F(Launcher, AGroupCommandWaitsForItsMessageOnAStalledOutputForASecondAtMost)
{
    // Our output a pipe that nobody reads for now. It becomes our standard output once the window
    // is up, so that the test's own reports of that are not lost in it.
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK); // the test's own end only
    console = std::make_unique<ConsoleOutput>(fds[1]);
    auto& window = ShowForm();
    std::fflush(stdout);
    const int fileOutput = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    console->Echo(std::string(256 * 1024, '.')); // a busy kernel log, not yet read
    ::setenv("USER", OwnName().c_str(), 1);
    window.Button2.clicked();
    PumpFor(300);
    const bool startedEarly = std::filesystem::exists(dir + "/started");
    const bool startedInTime = PumpUntil([&] { return std::filesystem::exists(dir + "/started"); }, 3000);
    console->Echo("after the click\n");

    // The reader comes back.
    std::string seen;
    PumpUntil([&] {
        char bytes[65536];
        for (ssize_t n; (n = ::read(fds[0], bytes, sizeof bytes)) > 0;) seen.append(bytes, static_cast<std::size_t>(n));
        return seen.find("after the click\n") != std::string::npos;
    });
    ::dup2(fileOutput, STDOUT_FILENO);
    ::close(fileOutput);
    // The console writes to its end of the pipe until it is gone.
    form.reset();
    console.reset();
    ::close(fds[0]);
    ::close(fds[1]);

    EXPECT_FALSE(startedEarly) << "the command did not wait for its message at all";
    EXPECT_TRUE(startedInTime) << "the command waited on the stalled output for more than a second";
    const auto message = seen.find("adding <" + OwnName() + "> to plugdev group\n\n");
    ASSERT_NE(message, std::string::npos) << "the message was lost";
    EXPECT_LT(message, seen.find("after the click\n")) << "the message came after later output";
}

// Closed within that second, the window still starts what the user clicked for, and the process
// stays their parent until they have ended.
TEST_F(Launcher, GroupCommandsStillWaitingStartWhenTheWindowClosesAndAreWaitedFor)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    console = std::make_unique<ConsoleOutput>(fds[1]);
    auto& window = ShowForm();
    console->Echo(std::string(256 * 1024, '.')); // a busy kernel log, not yet read
    ::setenv("USER", OwnName().c_str(), 1);
    window.Button2.clicked();
    window.Button3.clicked();
    PumpFor(200);
    const bool startedEarly = std::filesystem::exists(dir + "/started");
    // As the program does: the window closes, well within the wait, and is gone with its timer.
    window.close();
    const bool closed = PumpUntil([&] { return !window.get_visible(); }, 500);
    form.reset();
    const bool allEnded = started->WaitForAll(10000);
    auto calls = CallsMade();              // each had ended, so each has written its line
    std::sort(calls.begin(), calls.end()); // started in order, they run side by side
    console.reset();
    ::close(fds[0]);
    ::close(fds[1]);

    EXPECT_FALSE(startedEarly) << "the commands did not wait for their messages";
    EXPECT_TRUE(closed) << "the window did not close";
    EXPECT_TRUE(allEnded) << "the started commands were not waited for";
    EXPECT_EQ(calls, (std::vector<std::string>{"/usr/sbin/usermod|-a|-G|dialout|" + OwnName() + "|",
                                               "/usr/sbin/usermod|-a|-G|plugdev|" + OwnName() + "|"}));
}

TEST_F(Launcher, AMissingPkexecIsReportedAndTheWindowCarriesOn)
{
    std::filesystem::remove(dir + "/pkexec");
    // Only what the log reader needs, and no pkexec.
    for (const char* tool : {"sh", "cat", "dd"})
        std::filesystem::create_symlink(std::string("/bin/") + tool, dir + "/" + tool);
    ::setenv("PATH", dir.c_str(), 1);
    auto& window = ShowForm();
    ErrorReportAnswers reports;
    ::setenv("USER", OwnName().c_str(), 1);
    window.Button2.clicked();
    window.Button1.clicked();
    const std::string report = "Executable not found: \"pkexec\".\n\nPress OK to ignore and risk data corruption.\n"
                               "Press Abort to kill the program.";
    EXPECT_EQ(reports.texts, (std::vector<std::string>{report, report}));
    EXPECT_EQ(Printed(), "adding <" + OwnName() + "> to plugdev group\n\n");
    window.Timer1Timer();
    EXPECT_EQ(window.Button1.get_label(), "erase existing rule");
}

// Closed while clicks still wait for their messages, with no pkexec to start: each click is
// reported, not only the first, and none is lost unsaid.
TEST_F(Launcher, EveryClickStillWaitingAtTheCloseIsStartedOrReported)
{
    std::filesystem::remove(dir + "/pkexec");
    for (const char* tool : {"sh", "cat", "dd"})
        std::filesystem::create_symlink(std::string("/bin/") + tool, dir + "/" + tool);
    ::setenv("PATH", dir.c_str(), 1);
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    console = std::make_unique<ConsoleOutput>(fds[1]);
    auto& window = ShowForm();
    console->Echo(std::string(256 * 1024, '.')); // a busy kernel log, not yet read
    ErrorReportAnswers reports;
    ::setenv("USER", OwnName().c_str(), 1);
    window.Button2.clicked();
    window.Button3.clicked();
    const bool waiting = reports.texts.empty();
    window.close();
    PumpUntil([&] { return reports.texts.size() >= 2; });
    console.reset();
    ::close(fds[0]);
    ::close(fds[1]);

    EXPECT_TRUE(waiting) << "the clicks did not wait for their messages";
    const std::string report = "Executable not found: \"pkexec\".\n\nPress OK to ignore and risk data corruption.\n"
                               "Press Abort to kill the program.";
    EXPECT_EQ(reports.texts, (std::vector<std::string>{report, report}));
}

// Once the wait after the close is over: a pkexec still asking for its password is ended and said
// so, a command that pkexec already runs is left to run, and said so too.
TEST_F(Launcher, GivingUpEndsAPkexecStillWaitingAndLeavesARunningCommand)
{
    std::filesystem::create_directory(dir + "/waiting");
    const std::string waitingPkexec = dir + "/waiting/pkexec";
    std::ofstream(waitingPkexec) << "#!/bin/sh\ntrap 'echo ended > " << dir << "/ended; exit 143' TERM\ntouch " << dir
                                 << "/asking\nwhile :; do sleep 0.05; done\n";
    std::filesystem::permissions(waitingPkexec, std::filesystem::perms::owner_all);
    Process asking, running;
    asking.Executable = waitingPkexec;
    asking.Execute();
    running.Executable = "sh";
    running.Parameters = {"-c", "exec sleep 30"}; // what pkexec has become once answered
    running.Execute();
    // Both as they are while korvane waits: the one asking (its trap set), the other running.
    ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(dir + "/asking"); }));
    ASSERT_TRUE(PumpUntil([&] { return ReadProcessState(running.ProcessId()).name == "sleep"; }));
    started->Watch(asking.ProcessId(), "pkexec /usr/sbin/usermod -a -G dialout alice");
    started->Watch(running.ProcessId(), "pkexec /usr/bin/korvane 0x0483 0xDF11");
    const std::string said = dir + "/said";
    const int file = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    {
        ConsoleOutput out(file);
        started->GiveUp(out);
    }
    ::close(file);
    const bool askingEnded = PumpUntil([&] { return std::filesystem::exists(dir + "/ended"); });
    const bool runningOn = ReadProcessState(running.ProcessId()).name == "sleep";
    std::ifstream in(said);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end()); // one line each, in no order of ours

    EXPECT_TRUE(askingEnded) << "the pkexec still waiting for its password was not ended";
    EXPECT_TRUE(runningOn) << "the command that pkexec runs was ended";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "korvane: gave up waiting for the password of \"pkexec /usr/sbin/usermod -a -G dialout "
                         "alice\" and ended it: an answer after korvane has ended would be refused; start korvane "
                         "again to retry",
                         "korvane: no longer waiting for \"pkexec /usr/bin/korvane 0x0483 0xDF11\": it has been "
                         "authorized and runs on as root until it ends"}));
}

TEST_F(Launcher, FinishedCommandsAreReaped)
{
    auto& window = ShowForm();
    for (int i = 0; i < 20; ++i) window.Button1.clicked();
    Calls(20);
    const auto zombies = [] {
        int count = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream children(task.path() / "children");
            for (pid_t pid; children >> pid;) {
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string text((std::istreambuf_iterator<char>(stat)), {});
                const auto state = text.find(") ");
                if (state != std::string::npos && text[state + 2] == 'Z') ++count;
            }
        }
        return count;
    };
    EXPECT_TRUE(PumpUntil([&] { return zombies() == 0; }, 5000)) << zombies() << " finished commands not reaped";
}

} // namespace

// Our standard output against real pipes, terminals and files, read and stalled by the test.
#include "ConsoleOutput.hpp"

#include "ScratchDirectory.hpp"
#include "SkipOutsideCi.hpp"
#include "TestTime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// The two kinds of output that can stall: a pipe nobody reads, and a terminal nobody reads. Either
// may have been made non-blocking by another program that shares the open file.
struct Output {
    const char* kind;
    int writer = -1;
    int reader = -1;

    explicit Output(const char* outputKind, bool nonBlocking = false) : kind(outputKind)
    {
        int fds[2] = {-1, -1};
        if (std::string(kind) == "pipe") {
            if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
            // As small as a pipe gets: less to read before the gap, a few bytes at a time.
            ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
            reader = fds[0];
            writer = fds[1];
        } else {
            if (::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) std::abort();
            termios raw{};
            ::tcgetattr(fds[1], &raw);
            ::cfmakeraw(&raw); // byte for byte, no line ends turned into two
            ::tcsetattr(fds[1], TCSANOW, &raw);
            reader = fds[0];
            writer = fds[1];
        }
        if (nonBlocking) ::fcntl(writer, F_SETFL, ::fcntl(writer, F_GETFL) | O_NONBLOCK);
    }
    ~Output()
    {
        ::close(reader);
        ::close(writer);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // One read of at most `count` bytes, letting the console place its note first; nothing when
    // nothing comes for a long while.
    std::string ReadSome(ConsoleOutput& console, std::size_t count) const
    {
        console.Flush();
        pollfd ready{reader, POLLIN, 0};
        if (::poll(&ready, 1, ScaledMs(10000)) != 1) return {};
        std::string bytes(std::min(count, std::size_t{4096}), '\0');
        const ssize_t n = ::read(reader, bytes.data(), bytes.size());
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }

    std::string ReadUntil(ConsoleOutput& console, const std::string& end, std::size_t count = 4096) const
    {
        std::string seen;
        while (seen.find(end) == std::string::npos) {
            const std::string more = ReadSome(console, count);
            if (more.empty()) return seen;
            seen += more;
        }
        return seen;
    }
};

const std::string NoteOpening = "[korvane: ";
const std::string NoteClosing = " bytes of output not shown]\n";

// Fills the output and the console's store with echoed log, far beyond both, as a busy kernel log
// does while nobody reads; never waits. Returns what was echoed.
std::string Flood(ConsoleOutput& console)
{
    std::string echoed;
    for (int line = 0; echoed.size() < 1024 * 1024; ++line) {
        const std::string text = "kernel log line " + std::to_string(line) + "\n";
        console.Echo(text); // would hang the test if it waited
        echoed += text;
        EXPECT_LE(console.Kept(), ConsoleOutput::Capacity);
    }
    return echoed;
}

// Whether `seen`, from sPos on, is the echoed log from ePos on with gaps, each told in its place by
// a note that starts a line of its own, and names exactly the bytes it stands for; `said`, our own
// line written in a gap, right after the note of that gap.
bool ToldInPlace(const std::string& seen, std::size_t sPos, const std::string& echoed, std::size_t ePos,
                 const std::string& said, char before)
{
    const auto note = seen.find(NoteOpening, sPos);
    if (note == std::string::npos) return seen.compare(sPos, std::string::npos, echoed, ePos) == 0;
    const auto noteEnd = seen.find(NoteClosing, note);
    if (noteEnd == std::string::npos) return false;
    const std::size_t notShown = std::stoul(seen.substr(note + NoteOpening.size()));
    std::size_t next = noteEnd + NoteClosing.size();
    std::string stillToSay = said;
    if (!said.empty() && seen.compare(next, said.size(), said) == 0) {
        next += said.size();
        stillToSay.clear();
    }
    const std::string text = seen.substr(sPos, note - sPos);
    // Where the gap cut a line, the note breaks it first; that line break is the note's own.
    for (const bool cut : {false, true}) {
        if (cut && (text.empty() || text.back() != '\n')) continue;
        const std::size_t length = text.size() - (cut ? 1 : 0);
        if (echoed.compare(ePos, length, text, 0, length) != 0) continue;
        const char last = length > 0 ? text[length - 1] : before;
        if (cut != (last != '\n') || ePos + length + notShown > echoed.size()) continue;
        const char after = stillToSay.empty() && !said.empty() ? said.back() : '\n';
        if (ToldInPlace(seen, next, echoed, ePos + length + notShown, stillToSay, after)) return true;
    }
    return false;
}

struct StalledCase {
    const char* name;
    const char* output;       // pipe or terminal
    std::size_t bytesPerRead; // how much the reader takes at a time once it reads again
    bool messageInTheGap;     // a group message comes while the store is full
    bool nonBlocking = false; // another program set O_NONBLOCK on the shared open file
};

// A failing row names itself in the log, rather than its bytes.
void PrintTo(const StalledCase& row, std::ostream* out)
{
    *out << row.name;
}

class ConsoleOnStalledOutput : public testing::TestWithParam<StalledCase> {};

TEST_P(ConsoleOnStalledOutput, KeepsBoundedDropsOnlyTheLogAndTellsTheDropWhereItIs)
{
    const auto& param = GetParam();
    const Output output(param.output, param.nonBlocking);
    ConsoleOutput console(output.writer);
    std::string echoed = Flood(console);
    EXPECT_EQ(::fcntl(output.writer, F_GETFL) & O_NONBLOCK, param.nonBlocking ? O_NONBLOCK : 0)
        << "the shared open file's flags are not ours to change";
    const std::string message = param.messageInTheGap ? "adding <alice> to plugdev group\n\n" : "";
    console.Say(message); // never dropped, whatever the store holds
    const auto mark = console.Mark();
    EXPECT_FALSE(console.Reached(mark));

    // The reader comes back, taking its bytes at its own pace, while the log goes on: a line for
    // every 8 kB read, so the first lines still fall into the gap and the later ones fit behind it.
    std::string seen;
    // Only what is new is searched: a few bytes a read, scanning it all would be quadratic.
    std::size_t searchFrom = 0;
    for (std::size_t lines = 0; seen.find(NoteClosing, searchFrom) == std::string::npos;) {
        searchFrom = seen.size() < NoteClosing.size() ? 0 : seen.size() - NoteClosing.size() + 1;
        if (seen.size() / 8192 >= lines) {
            const std::string text = "kernel log after the gap " + std::to_string(lines++) + "\n";
            console.Echo(text);
            echoed += text;
        }
        const std::string more = output.ReadSome(console, param.bytesPerRead);
        ASSERT_FALSE(more.empty()) << "the output stopped; so far: " << seen.size() << " bytes";
        seen += more;
    }
    console.Echo("flowing again\n");
    echoed += "flowing again\n";
    seen += output.ReadUntil(console, "flowing again\n");
    EXPECT_NE(seen.find(NoteOpening), std::string::npos) << "no note of the drop";
    EXPECT_TRUE(ToldInPlace(seen, 0, echoed, 0, message, '\n'))
        << "what came out is not the log with its gaps told in place; it began: " << seen.substr(0, 200);
    EXPECT_TRUE(console.Drain(ScaledMs(10000)));
    EXPECT_TRUE(console.Reached(mark));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ConsoleOnStalledOutput,
    testing::Values(StalledCase{"PipeReadAtOnce", "pipe", 4096, false},
                    StalledCase{"TerminalReadAtOnce", "terminal", 4096, false},
                    StalledCase{"PipeReadAFewBytesAtATime", "pipe", 3, false},
                    StalledCase{"TerminalReadAFewBytesAtATime", "terminal", 3, false},
                    StalledCase{"PipeWithAGroupMessageInTheGap", "pipe", 4096, true},
                    StalledCase{"TerminalWithAGroupMessageInTheGap", "terminal", 3, true},
                    StalledCase{"NonBlockingPipeWithAGroupMessageInTheGap", "pipe", 4096, true, true},
                    StalledCase{"NonBlockingTerminalWithAGroupMessageInTheGap", "terminal", 3, true, true}),
    [](const testing::TestParamInfo<StalledCase>& test) { return std::string(test.param.name); });

TEST(ConsoleOutput, ATerminalGetsEachWriteAtOnce)
{
    const Output output("terminal");
    ConsoleOutput console(output.writer);
    console.Echo("idVendor=04"); // no line end: a line-buffered stream would hold it
    EXPECT_EQ(output.ReadUntil(console, "idVendor=04"), "idVendor=04");
}

// The output belongs to another account (sudo -u user korvane | less): nothing about it may make
// the console wait. Run as that account, the console must hand over a flood and a message, and the
// account's process end, while root's pipe stays unread.
TEST(ConsoleOutput, AnotherAccountsStalledPipeNeverKeepsItWaiting)
{
    if (::geteuid() != 0) KORVANE_SKIP("taking another account needs root (CI runs as root)");
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session of its own: the account gets no controlling terminal of root's.
        if (::setsid() < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ConsoleOutput console(fds[1]);
        for (int line = 0; line < 20000; ++line) console.Echo("kernel log line " + std::to_string(line) + "\n");
        console.Say("adding <nobody> to plugdev group\n\n");
        ::_exit(console.Reached(console.Mark()) ? 3 : 0); // it cannot have gone out: nobody reads
    }
    ::close(fds[1]);
    int status = -1;
    pid_t ended = 0;
    for (int waited = 0; waited < ScaledMs(20000) && (ended = ::waitpid(child, &status, WNOHANG)) == 0; waited += 10)
        ::usleep(10000);
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::close(fds[0]);
    ASSERT_NE(ended, 0) << "the console kept another account's process waiting on the stalled pipe";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(ConsoleOutput, AFileKeepsOurLinesAndTheChildrensInTheOrderWritten)
{
    // A file shares its position with the commands we start, which write to the same descriptor.
    const ScratchDirectory scratch("console");
    const std::string path = scratch.Path() + "/out";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        ConsoleOutput console(fd);
        console.Echo("ours 1\n");
        ASSERT_EQ(::write(fd, "child\n", 6), 6);
        console.Say("ours 2\n");
    }
    ::close(fd);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(text.str(), "ours 1\nchild\nours 2\n");
}

TEST(ConsoleOutput, AReaderThatGoesAwayEndsTheOutputNotTheProgram)
{
    struct sigaction ignore = {};
    struct sigaction saved = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved); // as the window does
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ConsoleOutput console(fds[1]);
    ::close(fds[0]);
    console.Say("nobody reads this\n");
    EXPECT_TRUE(console.Drain(ScaledMs(10000)));
    EXPECT_TRUE(console.Reached(console.Mark()));
    console.Echo("nor this\n");
    EXPECT_EQ(console.Kept(), 0u);
    ::close(fds[1]);
    ::sigaction(SIGPIPE, &saved, nullptr);
}

// A pipe that is full before the console starts, and a reader that is not there yet: nothing the
// console hands over can leave, so what it keeps is exactly what the test gave it.
struct FullPipe {
    int reader = -1;
    int writer = -1;
    mutable std::size_t prefill = 0; // still to be read before what the console wrote

    FullPipe()
    {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        reader = fds[0];
        writer = fds[1];
        ::fcntl(writer, F_SETPIPE_SZ, 4096);
        ::fcntl(writer, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::write(writer, "#", 1)) == 1;) ++prefill;
        ::fcntl(writer, F_SETFL, 0);
    }
    ~FullPipe()
    {
        ::close(reader);
        ::close(writer);
    }
    FullPipe(const FullPipe&) = delete;
    FullPipe& operator=(const FullPipe&) = delete;

    // What the console wrote, up to `end`; the console places its note as it would on a tick.
    std::string ReadUntil(ConsoleOutput& console, const std::string& end) const
    {
        std::string seen;
        while (seen.find(end) == std::string::npos) {
            console.Flush();
            pollfd ready{reader, POLLIN, 0};
            if (::poll(&ready, 1, ScaledMs(10000)) != 1) break;
            char bytes[4096];
            const ssize_t n = ::read(reader, bytes, sizeof bytes);
            if (n <= 0) break;
            const auto count = static_cast<std::size_t>(n);
            const std::size_t skipped = std::min(prefill, count);
            prefill -= skipped;
            seen.append(bytes + skipped, count - skipped);
        }
        return seen;
    }
};

// A toolkit message cut in two would be garbage on the terminal: it goes whole or not at all, and
// the note counts it. The echoed kernel log keeps what fits.
TEST(ConsoleOutput, AMessageIsDroppedWholeWhereTheLogIsCut)
{
    const std::string message = "(korvane:4242): Gtk-WARNING **: 02:31:07.123: a warning\n";
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "EchoWhole" : "Echo");
        const FullPipe pipe;
        ConsoleOutput console(pipe.writer);
        const std::string log(ConsoleOutput::Capacity - 10, '.');
        console.Echo(log);
        if (whole)
            console.EchoWhole(message);
        else
            console.Echo(message);
        ASSERT_EQ(console.Kept(), whole ? log.size() : ConsoleOutput::Capacity);
        std::string seen = pipe.ReadUntil(console, "not shown]\n");
        console.EchoWhole("flowing again\n");
        seen += pipe.ReadUntil(console, "flowing again\n");
        const std::string shown = whole ? "" : message.substr(0, 10);
        const std::string dropped = std::to_string(message.size() - shown.size());
        EXPECT_EQ(seen, log + shown + "\n[korvane: " + dropped + " bytes of output not shown]\nflowing again\n");
    }
}

// Whether thread `tid` of this process sleeps, whatever it waits on: its state in /proc, which
// every kernel gives (after the name, which may hold spaces and parentheses).
bool Sleeps(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto nameEnd = line.rfind(") ");
    return nameEnd != std::string::npos && nameEnd + 2 < line.size() &&
           (line[nameEnd + 2] == 'S' || line[nameEnd + 2] == 'D');
}

// A stream of messages into a stalled output holds the caller once; once the output takes
// something again, the next message is waited for until it is out. The reader comes back only
// once the caller, in the drain, either has returned or sleeps: a caller held again would see it
// all go out. Nothing else puts it to sleep there: nobody else holds the console's lock.
TEST(ConsoleOutput, AStalledOutputIsWaitedOnOnceUntilItMovesAgain)
{
    // The probe itself, on a thread known to wait.
    {
        std::mutex lock;
        std::condition_variable never;
        bool done = false;
        std::atomic<pid_t> waiter{0};
        std::thread waiting([&] {
            waiter = ::gettid();
            std::unique_lock<std::mutex> hold(lock);
            never.wait(hold, [&] { return done; });
        });
        const bool seen = Eventually([&] { return waiter != 0 && Sleeps(waiter); });
        {
            const std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        never.notify_one();
        waiting.join();
        ASSERT_TRUE(seen) << "this kernel does not say that a waiting thread sleeps (/proc/self/task/*/stat)";
    }
    const FullPipe pipe;
    ConsoleOutput console(pipe.writer);
    console.EchoWhole("first\n");
    EXPECT_FALSE(console.DrainUnlessStalled(50));
    console.EchoWhole("second\n");
    const pid_t caller = ::gettid();
    // Set right before the drain: a sleep of the caller's before it, in starting the thread, is
    // not the drain's.
    std::atomic<bool> draining{false};
    std::atomic<bool> returned{false};
    std::string seen;
    std::thread reader([&] {
        // Asleep at three looks in a row, with this thread asleep in between: not on a lock of this
        // thread's own, as an emulator's may be.
        for (int asleep = 0; !draining || (!returned && asleep < 3);) {
            asleep = draining && Sleeps(caller) ? asleep + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        seen = pipe.ReadUntil(console, "second\n");
    });
    draining = true;
    const bool drained = console.DrainUnlessStalled(ScaledMs(10000));
    returned = true;
    reader.join();
    EXPECT_FALSE(drained) << "the stalled output held the caller again";
    EXPECT_EQ(seen, "first\nsecond\n");
    console.EchoWhole("third\n");
    EXPECT_TRUE(console.DrainUnlessStalled(ScaledMs(10000))) << "an output that moves again was not waited for";
}

// A reader that keeps taking holds a drain no longer than its limit: the process that drains its
// outputs at the end has a bound to keep, whatever the reader's speed. Without the limit, the drain
// would go on until all was out, the reader never being quiet for long.
TEST(ConsoleOutput, ADrainEndsAtItsLimitThoughTheOutputStillMoves)
{
    const FullPipe pipe;
    ConsoleOutput console(pipe.writer);
    console.Say(std::string(ConsoleOutput::Capacity, 's'));
    std::thread reader([&] {
        char page[4096]; // what frees room for one of the writer's chunks
        // Up to the line end said last, so that nothing is left to write once the test ends.
        for (ssize_t n; (n = ::read(pipe.reader, page, sizeof page)) > 0 && page[n - 1] != '\n';)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    const bool drained = console.Drain(ScaledMs(10000), 50);
    const std::size_t kept = console.Kept();
    console.Say("\n");
    reader.join();
    EXPECT_FALSE(drained) << "the drain went on past its limit";
    EXPECT_GT(kept, 0u);
}

// The toolkit writes from threads of its own while the window writes from the main loop: each
// line arrives whole, and the marks stay sound. Run under ThreadSanitizer too.
class ConsoleFromThreads : public testing::TestWithParam<const char*> {};

TEST_P(ConsoleFromThreads, KeepsEveryLineWhole)
{
    const bool file = std::string(GetParam()) == "file";
    const ScratchDirectory scratch("console-threads");
    const std::string path = scratch.Path() + "/out";
    int fds[2] = {-1, -1};
    if (file) {
        fds[1] = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        fds[0] = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    constexpr int Threads = 4;
    constexpr int Lines = 500;
    std::string seen;
    {
        ConsoleOutput console(fds[1]);
        // A pipe is read at once, so that nothing is dropped.
        std::thread reader([&] {
            if (file) return;
            char bytes[4096];
            for (ssize_t n; (n = ::read(fds[0], bytes, sizeof bytes)) > 0;)
                seen.append(bytes, static_cast<std::size_t>(n));
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < Threads; ++t)
            writers.emplace_back([&console, t] {
                for (int line = 0; line < Lines; ++line) {
                    const std::string text = "thread " + std::to_string(t) + " line " + std::to_string(line) + "\n";
                    if (line % 2 == 0)
                        console.Say(text);
                    else
                        console.EchoWhole(text);
                    console.Reached(console.Mark());
                }
            });
        for (auto& writer : writers) writer.join();
        EXPECT_TRUE(console.Drain(ScaledMs(10000)));
        EXPECT_TRUE(console.Reached(console.Mark()));
        ::close(fds[1]);
        if (file) {
            std::stringstream text;
            text << std::ifstream(path).rdbuf();
            seen = text.str();
        }
        reader.join();
    }
    ::close(fds[0]);
    std::set<std::string> lines;
    std::istringstream in(seen);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    EXPECT_EQ(lines.size(), std::size_t{Threads * Lines}) << "lines lost or mixed";
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(lines.count("thread " + std::to_string(t) + " line " + std::to_string(Lines - 1)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ConsoleFromThreads, testing::Values("file", "pipe"),
                         [](const testing::TestParamInfo<const char*>& row) { return std::string(row.param); });

} // namespace

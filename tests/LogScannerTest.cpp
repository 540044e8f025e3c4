/*
 * Feeds log text to LogScanner in timed pieces and checks the ids, captions and echo that result.
 * Fixed cases come first; later, random logs go both through the scanner and through a simple
 * model that keeps the whole burst, and the two have to agree after each step. The tests supply
 * the clock and the read function, so a burst ends where a test moves the time by more than 300
 * ms, whatever the machine's speed. The first step comes well after tick 0 and so opens a burst
 * itself, which is why the expected echoes start with two line ends.
 */
#include "LogScanner.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <random>
#include <unistd.h>

namespace {

// The scanner fed through a real pipe, its clock set by the test, its echo caught in memory.
class ScannerOnPipe {
public:
    // Both callbacks hold this object's address, so a copied or moved ScannerOnPipe would still
    // use the clock and echo of the old one. The tests keep it in place as a local variable.
    ScannerOnPipe() : scanner([this] { return now; }, [this](std::string_view text) { echoed += text; })
    {
        // Non-blocking, so that a step over an empty pipe reads nothing instead of waiting.
        if (::pipe2(fds, O_NONBLOCK) != 0) std::abort();
    }
    ~ScannerOnPipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }

    // Sets the clock first, because the scanner asks for it during ScanStep. With an empty chunk
    // nothing is written, and the step gets what an earlier one left in the pipe, or nothing.
    void Step(std::uint64_t clock, std::string_view chunk)
    {
        now = clock;
        // Writing and reading happen on the same thread, one after the other, so the chunk must
        // fit into the pipe's free space. A short write aborts, since the test would otherwise go
        // on with part of its text.
        if (::write(fds[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
        // On an empty pipe read() returns -1 here, not 0, as the writing end is still open.
        scanner.ScanStep([this](char* buffer, std::size_t max) { return ::read(fds[0], buffer, max); });
    }

    std::string Echo() const { return echoed; }

    int fds[2];
    std::string echoed;
    std::uint64_t now = 0;
    // Declared last, so that the clock and the echo text its callbacks use are built before it and
    // destroyed after it.
    LogScanner scanner;
};

struct Step {
    // A point in time in milliseconds, not the pause since the step before.
    std::uint64_t clock;
    const char* chunk;
};

// The expected values hold after the last step. A pause of exactly 300 ms continues the burst and
// 301 ms starts a new one: the rows with steps at 1000 and 1300 check the one side, those at 1000
// and 1301 the other.
struct Case {
    const char* name;
    std::vector<Step> steps;
    // -1 means no device, while the captions then show 0x0000, so ids and captions have to be
    // checked separately.
    DeviceId vid;
    DeviceId pid;
    const char* label1;
    const char* label2;
    const char* echo;
};

// A table, one case a row.
// clang-format off
const std::vector<Case> Cases{
    {"one line, log in lower case",
     {{1000, "usb 1-1: New USB device found, idVendor=0483, idProduct=df11, bcdDevice= 2.00\n"}},
     0x0483, 0xDF11, "vid = 0x0483", "pid = 0xDF11",
     "\n\nusb 1-1: New USB device found, idVendor=0483, idProduct=df11, bcdDevice= 2.00\n"},
    {"markers split across two pieces 15 ms apart",
     {{1000, "found, idVen"}, {1015, "dor=0483, idProduct=df11\n"}},
     0x0483, 0xDF11, "vid = 0x0483", "pid = 0xDF11", "\n\nfound, idVendor=0483, idProduct=df11\n"},
    {"value split across two pieces", {{1000, "idVendor=04"}, {1015, "83, idProduct=df11\n"}},
     0x0483, 0xDF11, "vid = 0x0483", "pid = 0xDF11", "\n\nidVendor=0483, idProduct=df11\n"},
    {"burst ends right after idProduct=df", {{1000, "idVendor=0483, idProduct=df"}},
     0x0483, 0xDF, "vid = 0x0483", "pid = 0x00DF", "\n\nidVendor=0483, idProduct=df"},
    {"value cut short is corrected by the next piece", {{1000, "idVendor=0483, idProduct=df"}, {1300, "11\n"}},
     0x0483, 0xDF11, "vid = 0x0483", "pid = 0xDF11", "\n\nidVendor=0483, idProduct=df11\n"},
    {"nothing after a marker fails the read", {{1000, "idProduct=df11 idVendor="}},
     -1, -1, "vid = 0x0000", "pid = 0x0000", "\n\nidProduct=df11 idVendor="},
    {"line break among the four characters", {{1000, "idVendor=04\n1 idProduct=df11\n"}},
     -1, -1, "vid = 0x0000", "pid = 0x0000", "\n\nidVendor=04\n1 idProduct=df11\n"},
    {"markers from different lines", {{1000, "a idProduct=00ff\nb idVendor=ABCD\n"}},
     0xABCD, 0x00FF, "vid = 0xABCD", "pid = 0x00FF", "\n\na idProduct=00ff\nb idVendor=ABCD\n"},
    {"text without markers changes no ids", {{1000, "usb 1-1: reset high-speed USB device\n"}},
     -1, -1, "vid = 0x0000", "pid = 0x0000", "\n\nusb 1-1: reset high-speed USB device\n"},
    {"a second device in the same burst is not seen",
     {{1000, "idVendor=0483 idProduct=df11\n"}, {1300, "idVendor=1d50 idProduct=6018\n"}},
     0x0483, 0xDF11, "vid = 0x0483", "pid = 0xDF11",
     "\n\nidVendor=0483 idProduct=df11\nidVendor=1d50 idProduct=6018\n"},
    {"after 301 ms a new burst finds the second device",
     {{1000, "idVendor=0483 idProduct=df11\n"}, {1301, "idVendor=1d50 idProduct=6018\n"}},
     0x1D50, 0x6018, "vid = 0x1D50", "pid = 0x6018",
     "\n\nidVendor=0483 idProduct=df11\n\n\nidVendor=1d50 idProduct=6018\n"},
    {"a new burst forgets half a line of the old one", {{1000, "idVendor=0483"}, {1301, " idProduct=df11\n"}},
     -1, -1, "vid = 0x0000", "pid = 0x0000", "\n\nidVendor=0483\n\n idProduct=df11\n"},
    {"ids stay across bursts without markers",
     {{1000, "idVendor=0483 idProduct=df11\n"}, {5000, "usb 1-1: USB disconnect\n"}},
     0x0483, 0xDF11, "vid = 0x0483", "pid = 0xDF11",
     "\n\nidVendor=0483 idProduct=df11\n\n\nusb 1-1: USB disconnect\n"},
    {"an unreadable device resets ids found before",
     {{1000, "idVendor=0483 idProduct=df11\n"}, {2000, "idVendor=zz83 idProduct=df11\n"}},
     -1, -1, "vid = 0x0000", "pid = 0x0000",
     "\n\nidVendor=0483 idProduct=df11\n\n\nidVendor=zz83 idProduct=df11\n"},
};
// clang-format on

TEST(LogScanner, FindsTheDeviceOfEachBurst)
{
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        // A new scanner for each row, as ids outlive a burst and would carry over into the next
        // case.
        ScannerOnPipe s;
        for (const auto& step : c.steps) s.Step(step.clock, step.chunk);
        EXPECT_EQ(s.scanner.CurrentVid, c.vid);
        EXPECT_EQ(s.scanner.CurrentPid, c.pid);
        EXPECT_EQ(s.scanner.Label1Text, c.label1);
        EXPECT_EQ(s.scanner.Label2Text, c.label2);
        EXPECT_EQ(s.Echo(), c.echo);
    }
}

TEST(LogScanner, StartsWithNoDeviceAndCaptionPending)
{
    ScannerOnPipe s;
    EXPECT_EQ(s.scanner.CurrentVid, -1);
    EXPECT_EQ(s.scanner.CurrentPid, -1);
    EXPECT_TRUE(s.scanner.CaptionPending);
    EXPECT_EQ(s.scanner.Label1Text, "vid = 0x0000");
    EXPECT_EQ(s.scanner.Label2Text, "pid = 0x0000");
}

TEST(LogScanner, CaptionPendingIsSetWheneverBothMarkersAreInTheBurst)
{
    ScannerOnPipe s;
    // It starts out true, so without this the first check could not show that text without markers
    // leaves it alone.
    s.scanner.CaptionPending = false;
    s.Step(1000, "no markers here\n");
    EXPECT_FALSE(s.scanner.CaptionPending);
    s.Step(1010, "idVendor=04\n1 idProduct=df11\n"); // unreadable, still pending
    EXPECT_TRUE(s.scanner.CaptionPending);
    s.scanner.CaptionPending = false;
    // This piece has no marker, but it comes 10 ms after the last one and the burst already holds
    // both, so the flag is set again.
    s.Step(1020, "more text in the same burst\n");
    EXPECT_TRUE(s.scanner.CaptionPending);
}

TEST(LogScanner, ReadsAtMost127BytesAStepAndLeavesTheRest)
{
    ScannerOnPipe s;
    // 127 bytes go out in the first step and 73 stay in the pipe for the second. That one is 15 ms
    // later, in the same burst, so no further line ends are echoed.
    const std::string text(200, 'a');
    s.Step(1000, text);
    EXPECT_EQ(s.Echo(), "\n\n" + text.substr(0, 127));
    s.Step(1015, "");
    EXPECT_EQ(s.Echo(), "\n\n" + text);
}

TEST(LogScanner, EmptyReadStillTimesTheBurst)
{
    ScannerOnPipe s;
    s.now = 5000;
    // A read of 0 bytes, 5000 ms after tick 0: the line ends and the new LastReadTick must not
    // depend on any text arriving.
    s.scanner.ScanStep([](char*, std::size_t) { return ssize_t{0}; });
    EXPECT_EQ(s.scanner.LastReadTick, 5000u);
    EXPECT_EQ(s.Echo(), "\n\n");
}

// The scanner as first designed: the whole burst kept and searched on every step.
class UnboundedScanner {
public:
    void Step(std::uint64_t now, std::string_view chunk)
    {
        // lastReadTick starts at 0, so a first step at 1000 counts as a new burst. Clearing the
        // buffer also drops a half-read line, whose rest can then no longer complete a device.
        if (now - lastReadTick > 300) {
            buffer.clear();
            echo += "\n\n";
        }
        // Set before the return for an empty chunk, so that an empty read also keeps the burst
        // going.
        lastReadTick = now;
        if (chunk.empty()) return;
        buffer += chunk;
        echo += chunk;
        // find() gives the first match from the start of the burst, so a second device in it stays
        // unseen. Order and line do not matter, but upper and lower case do.
        const auto v = buffer.find("idVendor=");
        const auto p = buffer.find("idProduct=");
        if (v == std::string::npos || p == std::string::npos) return;
        // Set before the digits are read, so an unreadable device raises it too.
        captionPending = true;
        // 9 and 10 are the lengths of the two markers. At the end of the buffer substr gives fewer
        // characters or none: "df" reads as 0xDF until a later step finds "df11" in the same
        // place, and a bare "0x" fails to parse.
        const auto readVid = ParseInteger("0x" + buffer.substr(v + 9, 4));
        const auto readPid = ParseInteger("0x" + buffer.substr(p + 10, 4));
        if (readVid && readPid) {
            vid = *readVid;
            pid = *readPid;
            label1 = "vid = 0x" + FormatHexId(*readVid, 4);
            label2 = "pid = 0x" + FormatHexId(*readPid, 4);
        } else {
            // One unreadable value resets both ids, so a vid is not paired with the pid of another
            // device.
            vid = pid = -1;
            label1 = "vid = 0x0000";
            label2 = "pid = 0x0000";
        }
    }

    std::string buffer, echo, label1 = "vid = 0x0000", label2 = "pid = 0x0000";
    std::uint64_t lastReadTick = 0;
    DeviceId vid = -1, pid = -1;
    bool captionPending = true;
};

// Builds a text of up to 60 parts, possibly empty. About one part in four is a random printable
// character; the others come from the list, whose halves, such as "idVen" and "dor=", can join
// into a marker, while "idvendor=" must not count as one.
std::string RandomLog(std::mt19937& random)
{
    static const std::vector<std::string> pieces{"idVendor=", "idProduct=", "idvendor=", "IDPRODUCT=", "idVen",
                                                 "dor=",      "idProd",     "uct=",      "0483",       "df11",
                                                 "DF",        "1d50",       "6018",      "zz",         "\n",
                                                 " ",         ", ",         "usb 1-1: ", "id",         "=",
                                                 "x",         "g"};
    std::string text;
    const int count = std::uniform_int_distribution(0, 60)(random);
    for (int i = 0; i < count; ++i) {
        if (random() % 4 == 0) {
            text += static_cast<char>(std::uniform_int_distribution(32, 126)(random));
        } else {
            text += pieces[random() % pieces.size()];
        }
    }
    return text;
}

TEST(LogScanner, BehavesExactlyLikeTheUnboundedReading)
{
    // The seed is fixed, so a failing round can be repeated.
    std::mt19937 random(20261215);
    for (int round = 0; round < 3000; ++round) {
        ScannerOnPipe bounded;
        UnboundedScanner reference;
        std::uint64_t now = 1000;
        const int bursts = std::uniform_int_distribution(1, 4)(random);
        for (int b = 0; b < bursts; ++b) {
            const std::string text = RandomLog(random);
            std::size_t at = 0;
            // The check comes at the end, so an empty text still makes one step, with an empty
            // chunk.
            do {
                // 127 is the most that one scan step reads. A longer chunk would leave a rest in
                // the pipe, and the scanner would fall behind the model.
                const std::size_t size =
                    std::min<std::size_t>(text.size() - at, std::uniform_int_distribution<std::size_t>(1, 127)(random));
                const std::string chunk = text.substr(at, size);
                at += size;
                // One step in eleven, on average, jumps 301 ms and starts a new burst; the others
                // add 0 to 300 ms and stay in it. A burst can therefore break off within a text or
                // run on into the next.
                now += std::uniform_int_distribution(0, 10)(random) == 0 ? 301 : random() % 301;
                // Both get the same random value, which shows that a step sets the flag when it
                // should and otherwise leaves it as it was, true or false.
                bounded.scanner.CaptionPending = reference.captionPending = random() % 2 == 0;
                bounded.Step(now, chunk);
                reference.Step(now, chunk);
                ASSERT_EQ(bounded.scanner.CurrentVid, reference.vid) << "round " << round << " text " << text;
                ASSERT_EQ(bounded.scanner.CurrentPid, reference.pid) << "round " << round << " text " << text;
                ASSERT_EQ(bounded.scanner.Label1Text, reference.label1) << "round " << round;
                ASSERT_EQ(bounded.scanner.Label2Text, reference.label2) << "round " << round;
                ASSERT_EQ(bounded.scanner.CaptionPending, reference.captionPending) << "round " << round;
            } while (at < text.size());
        }
        ASSERT_EQ(bounded.Echo(), reference.echo) << "round " << round;
    }
}

TEST(LogScanner, NeverPausingBurstKeepsTheBufferSmall)
{
    // 100 MB in 127-byte steps, 1 ms apart, so the burst never ends; no marker completes.
    std::string chunk;
    while (chunk.size() < 127) chunk += "usb 1-1: idVendo idProduc idVe ";
    // Five copies of 31 characters make 155, cut here to 127. The pieces of markers in them stop
    // short of the "=", and no marker forms where one chunk meets the next.
    chunk.resize(127);
    std::size_t largest = 0;
    std::uint64_t now = 1000;
    LogScanner scanner([&] { return now; }, [](std::string_view) {});
    const auto read = [&](char* buffer, std::size_t max) {
        // copy() gives at most the 127 characters of the chunk, so returning max is right as long
        // as a step asks for no more than that.
        chunk.copy(buffer, max);
        return static_cast<ssize_t>(max);
    };
    for (std::size_t total = 0; total < 100'000'000; total += 127, ++now) {
        scanner.ScanStep(read);
        // Measured between steps, so this is what the scanner carries over, not what it may hold
        // while it works on a piece.
        largest = std::max(largest, scanner.LogBuffer.Size());
    }
    // An unfinished "idProduct=" is at most 9 characters long, so little has to be kept to
    // complete a marker across steps. Keeping the whole burst would reach 100 MB here.
    EXPECT_LE(largest, 2 * 9u);
    EXPECT_EQ(scanner.CurrentVid, -1);
}

} // namespace

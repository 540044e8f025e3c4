// Our standard output against real pipes, terminals and files, read and stalled by the test.
#include "ConsoleOutput.hpp"

#include "ScratchDirectory.hpp"

#include <array>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// The two kinds of output that can stall: a pipe nobody reads, and a terminal nobody reads.
struct Output {
    const char* kind;
    int writer = -1;
    int reader = -1;

    explicit Output(const char* outputKind) : kind(outputKind)
    {
        int fds[2] = {-1, -1};
        if (std::string(kind) == "pipe") {
            if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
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
    }
    ~Output()
    {
        ::close(reader);
        ::close(writer);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Reads whatever comes within the time, flushing the console between reads.
    std::string ReadAll(ConsoleOutput& console, int quietMs = 200) const
    {
        std::string seen;
        pollfd ready{reader, POLLIN, 0};
        for (;;) {
            console.Flush();
            if (::poll(&ready, 1, quietMs) != 1) return seen;
            std::array<char, 4096> bytes{};
            const ssize_t n = ::read(reader, bytes.data(), bytes.size());
            if (n <= 0) return seen;
            seen.append(bytes.data(), static_cast<std::size_t>(n));
        }
    }
};

class ConsoleOnStalledOutput : public testing::TestWithParam<const char*> {};

TEST_P(ConsoleOnStalledOutput, NeverWaitsKeepsBoundedAndTellsTheDropOnceItFlows)
{
    const Output output(GetParam());
    ConsoleOutput console(output.writer);
    // Far more than the output and the console hold together; nobody reads meanwhile.
    std::string written;
    for (int line = 0; written.size() < 1024 * 1024; ++line) {
        const std::string text = "kernel log line " + std::to_string(line) + "\n";
        console.Write(text); // would hang the test if it waited
        written += text;
        ASSERT_LE(console.Kept(), ConsoleOutput::Capacity);
    }
    const auto mark = console.Mark();
    EXPECT_FALSE(console.Reached(mark));
    EXPECT_EQ(::fcntl(output.writer, F_GETFL) & O_NONBLOCK, 0) << "the shared descriptor must stay blocking";

    const std::string seen = output.ReadAll(console);
    const auto note = seen.find("[korvane: ");
    ASSERT_NE(note, std::string::npos) << "no note of the drop";
    EXPECT_EQ(seen.substr(0, note), written.substr(0, note)) << "what was shown is not the start of what was written";
    EXPECT_EQ(seen.substr(note),
              "[korvane: " + std::to_string(written.size() - note) + " bytes of output not shown]\n");
    EXPECT_TRUE(console.Reached(mark));

    console.Write("flowing again\n");
    EXPECT_EQ(output.ReadAll(console), "flowing again\n");
}

INSTANTIATE_TEST_SUITE_P(PipeAndTerminal, ConsoleOnStalledOutput, testing::Values("pipe", "terminal"));

TEST(ConsoleOutput, ATerminalGetsEachWriteAtOnce)
{
    const Output output("terminal");
    ConsoleOutput console(output.writer);
    console.Write("idVendor=04"); // no line end: a line-buffered stream would hold it
    EXPECT_EQ(console.Kept(), 0u);
    EXPECT_EQ(output.ReadAll(console), "idVendor=04");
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
        console.Write("ours 1\n");
        ASSERT_EQ(::write(fd, "child\n", 6), 6);
        console.Write("ours 2\n");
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
    console.Write("nobody reads this\n");
    EXPECT_EQ(console.Kept(), 0u);
    EXPECT_TRUE(console.Reached(console.Mark()));
    ::close(fds[1]);
    ::sigaction(SIGPIPE, &saved, nullptr);
}

} // namespace

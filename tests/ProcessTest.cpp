#include "Process.hpp"
#include "ScratchDirectory.hpp"
#include "ShellChild.hpp"
#include "TestTime.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A scratch directory with a few program files in it, removed afterwards.
class ProgramDir : public testing::Test {
protected:
    std::string Make(const std::string& name, const std::string& text, fs::perms mode)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        fs::permissions(path, mode);
        return path;
    }

    ScratchDirectory scratch{"process"};
    std::string dir = scratch.Path();
};

constexpr auto Executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
constexpr auto NotExecutable = fs::perms::owner_read | fs::perms::owner_write;

std::string ReadAll(Process& process)
{
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = process.Read(buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

using ProgramLookup = ProgramDir;

TEST_F(ProgramLookup, OnlyAbsolutePathDirectoriesAreSearched)
{
    Make("tool", "#!/bin/sh\n", Executable);
    Make("plain", "text", NotExecutable);
    fs::create_directory(dir + "/sub");
    Make("sub/tool", "#!/bin/sh\n", Executable);
    const std::string here = fs::current_path();
    fs::current_path(dir);
    struct {
        const char* name;
        std::string path;
        std::string expected;
    } cases[] = {
        {"tool", "/nonexistent:" + dir, dir + "/tool"},
        {"tool", dir + "/sub:" + dir, dir + "/sub/tool"},
        {"tool", ".", ""},             // the current directory, named
        {"tool", ":/nonexistent", ""}, // the current directory, as an empty entry
        {"tool", "sub", ""},           // relative to the current directory
        {"tool", "", ""},
        {"plain", dir, ""}, // not executable
        {"sub", dir, ""},   // a directory
        {"", dir, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on PATH=" + c.path);
        EXPECT_EQ(FindExecutable(c.name, c.path.c_str()), c.expected);
    }
    EXPECT_EQ(FindExecutable("./tool", "/nonexistent"), "./tool"); // with a slash: used as given
    EXPECT_EQ(FindExecutable("./plain", "/nonexistent"), "");
    EXPECT_EQ(FindExecutable("tool", nullptr), "");
    fs::current_path(here);
}

TEST_F(ProgramLookup, FindsAProgramLargerThanA32BitStatCanDescribe)
{
    // Sparse, so it costs no disk; without large-file support a 32-bit stat() fails on it with
    // EOVERFLOW, as on any file whose inode number needs more than 32 bits (XFS, btrfs, NFS).
    const std::string tool = Make("large", "#!/bin/sh\n", Executable);
    fs::resize_file(tool, std::uintmax_t{3} << 30);
    EXPECT_EQ(FindExecutable("large", dir.c_str()), tool);
}

using ProcessStart = ProgramDir;

TEST_F(ProcessStart, ReportsEachFailureInItsOwnWords)
{
    Process missing;
    missing.Executable = "korvane-no-such-program";
    try {
        missing.Execute();
        FAIL() << "started a program that does not exist";
    } catch (const ProcessError& error) {
        EXPECT_STREQ(error.what(), "Executable not found: \"korvane-no-such-program\"");
    }

    // Executable by its mode, yet no program the kernel can start.
    Process unstartable;
    unstartable.Executable = Make("garbage", "\x01\x02 not a program", Executable);
    unstartable.UsePipes = true;
    try {
        unstartable.Execute();
        FAIL() << "reported a program that could not start as started";
    } catch (const ProcessError& error) {
        EXPECT_STREQ(error.what(), "Failed to Fork process");
    }
}

TEST(ProcessPipes, NoDescriptorsLeftForPipesIsReported)
{
    // In a child of the test, so that the lowered limit ends with it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Use up every descriptor but one (under a small limit): room for one pipe end, not six.
        const rlimit small{256, 256};
        if (::setrlimit(RLIMIT_NOFILE, &small) != 0) ::_exit(3);
        std::vector<int> used;
        for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) used.push_back(fd);
        if (used.empty()) ::_exit(3);
        ::close(used.back());
        used.pop_back();
        Process process;
        process.Executable = "sh";
        process.UsePipes = true;
        bool reported = false;
        try {
            process.Execute();
        } catch (const ProcessError& error) {
            // The sanitizers need a descriptor or two of their own to look at the error.
            for (int fd : used) ::close(fd);
            reported = std::string(error.what()) == "Failed to create pipes";
            ::_exit(reported ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: started anyway, 2: another message, 3: no descriptors to use up";
}

TEST(ProcessPipes, OutputIsCountedAndReadAndTheEndIsNoticed)
{
    Process process;
    StartShell(process, "printf 'hello from the log'; read line; exit 3");
    EXPECT_TRUE(process.Running());
    ASSERT_TRUE(Eventually([&] { return process.BytesReady() == 18; }));
    char buffer[8];
    ASSERT_EQ(process.Read(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(process.BytesReady(), 13u);
    EXPECT_TRUE(process.Running());

    process.Parameters = {"-c", "exit 0"}; // a finished child, and a fresh one over the same object
    process.Execute();
    EXPECT_TRUE(Eventually([&] { return !process.Running(); }));
    EXPECT_EQ(process.BytesReady(), 0u);
    EXPECT_FALSE(process.Running()); // stays ended
}

TEST(ProcessPipes, NoChildInheritsAnotherChildsPipes)
{
    const auto descriptorsOfAChild = [] {
        Process lister;
        StartShell(lister, "ls /proc/$$/fd");
        EXPECT_TRUE(Eventually([&] { return !lister.Running(); }));
        return ReadAll(lister);
    };
    const std::string alone = descriptorsOfAChild();
    EXPECT_NE(alone.find('0'), std::string::npos) << alone;

    Process log;
    StartShell(log, "exec sleep 30");
    EXPECT_EQ(descriptorsOfAChild(), alone) << "a second child holds copies of the first one's pipes";
    ::kill(log.ProcessId(), SIGKILL);
}

TEST_F(ProcessStart, EndingUsClosesTheLogPipesWithoutSignallingTheChild)
{
    const std::string mark = dir + "/survived";
    {
        Process log;
        // Sees end of file on its input once we are gone, and only then writes its mark.
        StartShell(log, "read line; echo $? > " + mark);
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(fs::exists(mark));
    }
    ASSERT_TRUE(Eventually([&] { return fs::exists(mark) && fs::file_size(mark) > 0; }));
    std::ifstream in(mark);
    int status = -1;
    in >> status;
    EXPECT_EQ(status, 1) << "read should have failed at end of file";
}

TEST(ProcessPipes, TheChildStartsWithDefaultSignalsWhateverWeBlockOrIgnore)
{
    // As the toolkit might leave them: one signal ignored, one blocked.
    struct sigaction ignore = {};
    struct sigaction savedAction = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &savedAction);
    sigset_t usr1, savedMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &savedMask);

    Process status;
    status.Executable = "cat";
    status.Parameters = {"/proc/self/status"};
    status.UsePipes = true;
    status.Execute();
    sigset_t nowMask;
    ::pthread_sigmask(SIG_SETMASK, &savedMask, &nowMask);
    ::sigaction(SIGINT, &savedAction, nullptr);
    EXPECT_TRUE(sigismember(&nowMask, SIGUSR1)) << "starting a child changed our own mask";
    EXPECT_FALSE(sigismember(&nowMask, SIGTERM)) << "starting a child left our signals blocked";

    ASSERT_TRUE(Eventually([&] { return !status.Running(); }));
    const std::string text = ReadAll(status);
    // The kernel's masks, one bit for each signal (signal n at bit n - 1).
    const auto mask = [&](const std::string& name) {
        const auto at = text.find(name + ":\t");
        return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    const auto bit = [](int signal) { return 1ull << (signal - 1); };
    for (int signal : {SIGINT, SIGUSR1, SIGTERM, SIGCHLD}) {
        EXPECT_FALSE(mask("SigBlk") & bit(signal)) << "signal " << signal << " blocked in the child\n" << text;
        EXPECT_FALSE(mask("SigIgn") & bit(signal)) << "signal " << signal << " ignored in the child\n" << text;
    }
}

TEST_F(ProcessStart, WithPipesTheChildsComplaintsComeOnAPipeOfItsOwnNotOurStandardError)
{
    // Its complaints are ours to pass on, whole, however much there is; our own standard error stays
    // ours alone, so that nothing of the child holds it open once we have ended.
    const std::string caught = dir + "/stderr";
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    Process log;
    StartShell(log, "head -c 100000 /dev/zero | tr '\\0' e >&2; echo 'dmesg: Operation not permitted' >&2; "
                    "echo done; [ /proc/$$/fd/2 -ef /proc/$PPID/fd/2 ] && echo shared >&2");
    std::string complaints;
    const bool ended = Eventually([&] {
        complaints += log.TakeErrorOutput();
        return !log.Running();
    });
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ASSERT_TRUE(ended) << "the child blocked on its standard error";
    // What came after the last look, up to the pipe's end; after it, nothing.
    complaints += log.TakeErrorOutput();
    EXPECT_EQ(log.TakeErrorOutput(), "");
    EXPECT_EQ(ReadAll(log), "done\n");
    EXPECT_EQ(complaints, std::string(100000, 'e') + "dmesg: Operation not permitted\n");
    std::ifstream in(caught);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "");
}

TEST(ProcessPipes, TakingComplaintsNeverWaits)
{
    Process quiet;
    StartShell(quiet, "echo first >&2; exec sleep 1000");
    // Ended and reaped however the test ends.
    const std::unique_ptr<Process, void (*)(Process*)> ender(&quiet, [](Process* child) {
        ::kill(child->ProcessId(), SIGKILL);
        ::waitpid(child->ProcessId(), nullptr, 0);
    });
    ASSERT_TRUE(Eventually([&] { return quiet.TakeErrorOutput() == "first\n"; }));
    // The child lives and says nothing: a take that waited for it would not come back until it ends.
    auto take = std::async(std::launch::async, [&] { return quiet.TakeErrorOutput(); });
    const bool returned = take.wait_for(std::chrono::milliseconds(ScaledMs(5000))) == std::future_status::ready;
    ::kill(quiet.ProcessId(), SIGKILL); // a take that waits comes back at the child's end
    EXPECT_TRUE(returned) << "taking the complaints waited for the child";
    EXPECT_EQ(take.get(), "");
}

// What the pipe holds is dropped at once; what is not there yet is not waited for.
TEST(ProcessPipes, DiscardingReadyOutputTakesWhatIsThereAndNeverWaits)
{
    struct Case {
        const char* name;
        const char* script;
        std::size_t ready; // bytes the child has written before the discard
        bool endless;      // refilled as fast as it is emptied
    };
    const Case cases[] = {
        {"nothing yet", "exec sleep 30", 0, false},
        {"a line, then a pause", "echo old; exec sleep 30", 4, false},
        {"a writer that never pauses", "exec yes", 1, true},
    };
    for (const auto& c : cases) {
        Process log;
        StartShell(log, c.script);
        ASSERT_TRUE(Eventually([&] { return log.BytesReady() >= c.ready; })) << c.name;
        const std::size_t dropped = log.DiscardReadyOutput();
        if (c.endless) {
            // One discard still ends, having dropped no more than its bound.
            EXPECT_GT(dropped, 0u) << c.name;
            EXPECT_LE(dropped, std::size_t{320} * 1024) << c.name;
        } else {
            EXPECT_EQ(dropped, c.ready) << c.name;
            EXPECT_EQ(log.BytesReady(), 0u) << c.name;
        }
        EXPECT_TRUE(log.Running()) << c.name;
        ::kill(log.ProcessId(), SIGKILL);
    }
}

TEST(ProcessPipes, DiscardingAnOutputThatEndsDropsAllOfItAndThenNothing)
{
    Process log;
    log.Executable = "sh";
    log.Parameters = {"-c", "head -c 100000 /dev/zero; exit 0"}; // more than the pipe holds
    log.UsePipes = true;
    log.Execute();
    std::size_t dropped = 0;
    ASSERT_TRUE(Eventually([&] {
        dropped += log.DiscardReadyOutput();
        return dropped >= 100000 && !log.Running();
    }));
    EXPECT_EQ(dropped, 100000u);
    EXPECT_EQ(log.DiscardReadyOutput(), 0u);
}

TEST(ProcessShared, WithoutPipesTheChildWritesToOurOutput)
{
    Process child;
    child.Executable = "true";
    child.Execute();
    EXPECT_EQ(child.BytesReady(), 0u);
    char byte;
    EXPECT_LT(child.Read(&byte, 1), 0);
    EXPECT_TRUE(Eventually([&] { return !child.Running(); }));
}

} // namespace

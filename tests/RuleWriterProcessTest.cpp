// The real executable in rule-writer mode, as root, against the real /etc/udev/rules.d of a
// private mount namespace.
#include "PrivateSystem.hpp"
#include "RuleWriter.hpp"
#include "RunCommand.hpp"
#include "ScratchDirectory.hpp"
#include "SkipOutsideCi.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The ids 1234 and 5678 are ones no test here writes, so a file left alone can be told from one
// written anew.
const std::string EarlierRule = "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"1234\", ATTRS{idProduct}==\"5678\", "
                                "MODE=\"0664\", GROUP=\"plugdev\"\n";

class RuleWriterProcess : public testing::Test {
protected:
    // RulesFilePath is the system's real path, so the private system has to be entered before the
    // remove; otherwise the machine's own rule file would go.
    void SetUp() override
    {
        if (auto reason = EnterPrivateSystem()) KORVANE_SKIP(*reason);
        fs::remove(RulesFilePath);
    }

    static CommandResult Korvane(const std::vector<std::string>& args)
    {
        return RunCommand(OwnProgram(KORVANE_EXE, args));
    }

    // A missing file gives nullopt and an empty one gives "", so an erase that merely emptied the
    // file would not pass for a deletion.
    static std::optional<std::string> RuleFile()
    {
        if (!fs::exists(RulesFilePath)) return std::nullopt;
        std::ifstream in(RulesFilePath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The order of the names is unspecified. That does not matter while the tests expect one name
    // or none; a temporary file left behind shows up as an extra name.
    static std::vector<std::string> RulesDirectoryEntries()
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(fs::path(RulesFilePath).parent_path()))
            names.push_back(e.path().filename().string());
        return names;
    }
};

// With ruleBefore the run starts from EarlierRule, otherwise from no file; a ruleAfter of nullopt
// means that no file may exist afterwards.
struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ruleBefore;
    int status;
    std::string output;
    std::optional<std::string> ruleAfter;
};

// Takes the text after "0x" with its decimal form, as in "0483 (0d1155)". The line that tells the
// result is left to the caller, because failed runs and an erase without a file print none.
std::string Report(const char* vid, const char* pid)
{
    return std::string("\nvid = 0x") + vid + "\npid = 0x" + pid + "\n\n";
}

// The rows cover the ways to write a number: "$0483" is hexadecimal like 0x0483, and 57105 is
// 0xDF11 in decimal. 0xFFFFFFFF is reported as -1, and one id of -1 is enough for an erase, as the
// row with "5" and "-1" shows.
TEST_F(RuleWriterProcess, OutputStatusAndRuleFile)
{
    // A table, one case a row.
    // clang-format off
    const std::vector<Case> cases{
        {"write", {"0x0483", "0xDF11"}, false, 0,
         Report("0483 (0d1155)", "DF11 (0d57105)") + "rule file updated ok\n\n", RuleLine(0x0483, 0xDF11)},
        {"overwrite", {"$0483", "57105"}, true, 0,
         Report("0483 (0d1155)", "DF11 (0d57105)") + "rule file updated ok\n\n", RuleLine(0x0483, 0xDF11)},
        {"five-digit vendor", {"0x10000", "1"}, false, 0,
         Report("10000 (0d65536)", "0001 (0d1)") + "rule file updated ok\n\n", RuleLine(0x10000, 1)},
        {"zero is an id", {"0", "0"}, false, 0,
         Report("0000 (0d0)", "0000 (0d0)") + "rule file updated ok\n\n", RuleLine(0, 0)},
        {"erase", {"0xFFFFFFFF", "0xFFFFFFFF"}, true, 0,
         Report("FFFFFFFF (0d-1)", "FFFFFFFF (0d-1)") + "rule file deleted ok\n\n", std::nullopt},
        {"erase without file", {"5", "-1"}, false, 0, Report("0005 (0d5)", "FFFFFFFF (0d-1)"), std::nullopt},
        {"invalid argument", {"abc", "1"}, true, 1, "", EarlierRule},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(RulesFilePath);
        // The temporary stream is closed at the end of this statement, so the rule is on file
        // before the program starts.
        if (c.ruleBefore) std::ofstream(RulesFilePath) << EarlierRule;
        const auto result = Korvane(c.args);
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(RuleFile(), c.ruleAfter);
    }
}

TEST_F(RuleWriterProcess, RuleFileIsNeverWorldWritable)
{
    auto argv = OwnProgram(KORVANE_EXE, {"0x0483", "0xDF11"});
    // With a umask of 000 nothing is masked from the mode the program asks for. The last "sh"
    // becomes $0, so "$@" starts at the program itself.
    argv.insert(argv.begin(), {"sh", "-c", "umask 000 && exec \"$@\"", "sh"});
    ASSERT_EQ(RunCommand(argv).exitStatus, 0);
    struct stat info = {};
    ASSERT_EQ(::stat(RulesFilePath, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_uid, 0u);
}

TEST_F(RuleWriterProcess, StartedWithClosedStandardDescriptorsWritesOnlyTheRule)
{
    // As some launchers start programs: the files it opens must not take the place of its output.
    for (const char* closing : {">&-", "<&- >&- 2>&-"}) {
        // A newly opened file gets the lowest free descriptor. With 1 closed, a rule file could
        // become standard output and receive the report too, which the exact comparison of its
        // content would show.
        SCOPED_TRACE(closing);
        fs::remove(RulesFilePath);
        auto argv = OwnProgram(KORVANE_EXE, {"0x0483", "0xDF11"});
        argv.insert(argv.begin(), {"sh", "-c", std::string("exec \"$@\" ") + closing, "sh"});
        EXPECT_EQ(RunCommand(argv).exitStatus, 0);
        EXPECT_EQ(RuleFile(), RuleLine(0x0483, 0xDF11));
        EXPECT_EQ(RulesDirectoryEntries(), std::vector<std::string>{"45-plimo-permissions.rules"});
    }
}

TEST_F(RuleWriterProcess, ReadOnlyRulesDirectoryFailsWriteWith3AndEraseWith2)
{
    std::ofstream(RulesFilePath) << EarlierRule;
    SetRulesDirectoryReadOnly(true);
    const auto write = Korvane({"0x0483", "0xDF11"});
    const auto erase = Korvane({"-1", "-1"});
    // Made writable again before the checks, so that a failed one cannot leave the directory
    // read-only.
    SetRulesDirectoryReadOnly(false);

    EXPECT_EQ(write.exitStatus, 3);
    // The ids are reported before the write is tried, so they appear even though it fails; only
    // the result line is absent.
    EXPECT_EQ(write.output, Report("0483 (0d1155)", "DF11 (0d57105)"));
    EXPECT_EQ(erase.exitStatus, 2);
    EXPECT_EQ(erase.output, Report("FFFFFFFF (0d-1)", "FFFFFFFF (0d-1)"));
    EXPECT_EQ(RuleFile(), EarlierRule);
    EXPECT_EQ(RulesDirectoryEntries(), std::vector<std::string>{"45-plimo-permissions.rules"});
}

TEST_F(RuleWriterProcess, OrdinaryUserCannotWriteAndGets3)
{
    // Where the account can reach it, as installed: the build tree may sit in a 0700 home.
    const ScratchDirectory installed("installed");
    const fs::path executable = fs::path(installed.Path()) / "korvane";
    fs::copy_file(KORVANE_EXE, executable);
    // Mode 0755 lets the unprivileged account pass through the directory to the copy.
    fs::permissions(installed.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    auto argv = OwnProgram(executable, {"1", "2"});
    // A session of its own: the account gets no controlling terminal of root's to push input into.
    argv.insert(argv.begin(), {"setsid", "--wait", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    // Because of --wait, setsid hands on the program's exit status even when it has to fork;
    // without it the 3 could be lost.
    const auto result = RunCommand(argv);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, Report("0001 (0d1)", "0002 (0d2)"));
    EXPECT_EQ(RuleFile(), std::nullopt);
    EXPECT_TRUE(RulesDirectoryEntries().empty());
}

} // namespace

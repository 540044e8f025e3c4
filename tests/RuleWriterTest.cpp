/*
 * Runs the rule writer inside the test process, on a rules file in a scratch directory, and
 * compares its status, its report and what is left on disk. Run() passes the two id arguments as
 * text and keeps the report of the latest call, while Content() and Entries() look at the
 * directory afterwards. The statuses seen are 0 for a finished write or erase, 1 for an invalid
 * argument and 3 for a failed write. The tests prepare the file's earlier state themselves, since
 * each gets a fixture and directory of its own.
 */
#include "RuleWriter.hpp"
#include "ScratchDirectory.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Runs the rule writer on a rules file in a fresh directory; needs no privileges.
class RuleWriterInDirectory : public testing::Test {
protected:
    void SetUp() override { rules = dir / "45-plimo-permissions.rules"; }

    int Run(const char* vid, const char* pid)
    {
        std::FILE* out = ::tmpfile();
        const int status = RunRuleWriter(vid, pid, rules.string(), out);
        // Rewinding flushes what was written and moves to the start; a stream needs such a step
        // between writing and reading.
        std::rewind(out);
        report.clear();
        // The int keeps EOF apart from a byte of value 0xFF.
        for (int c; (c = std::fgetc(out)) != EOF;) report.push_back(static_cast<char>(c));
        std::fclose(out);
        return status;
    }

    // A missing file reads as "" as well, so tests that expect a deletion ask fs::exists()
    // instead.
    std::string Content() const
    {
        std::ifstream in(rules);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        return names;
    }

    // Must stay above dir, which is initialised from it: members are set up in the order they are
    // declared.
    ScratchDirectory scratch{"rules"};
    fs::path dir = scratch.Path();
    fs::path rules;
    std::string report;
};

// Ids are padded to four digits, as in 0483, but longer ones keep all of theirs: 0x10000 stays
// 10000. The report, in contrast, shows DF11 in upper case.
TEST(RuleLineTest, IdsGoInLowerCaseAndAreNeverCut)
{
    EXPECT_EQ(RuleLine(0x0483, 0xDF11),
              "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"0483\", ATTRS{idProduct}==\"df11\", MODE=\"0664\", "
              "GROUP=\"plugdev\"\n");
    EXPECT_EQ(RuleLine(0x10000, 0xABCDE),
              "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"10000\", ATTRS{idProduct}==\"abcde\", MODE=\"0664\", "
              "GROUP=\"plugdev\"\n");
}

TEST_F(RuleWriterInDirectory, WritesTheRuleAndReports)
{
    EXPECT_EQ(Run("0x0483", "0xDF11"), 0);
    EXPECT_EQ(report, "\nvid = 0x0483 (0d1155)\npid = 0xDF11 (0d57105)\n\nrule file updated ok\n\n");
    EXPECT_EQ(Content(), RuleLine(0x0483, 0xDF11));
    EXPECT_EQ(Entries(), std::vector<std::string>{"45-plimo-permissions.rules"});
}

TEST_F(RuleWriterInDirectory, ReplacesAnEarlierRuleWholeWithMode0644WhateverTheUmask)
{
    // Longer than the new rule's leading part would need to be noticed: any rest of it breaks the
    // exact comparison below.
    std::ofstream(rules) << "an earlier, much longer rule line that must not survive in part\n";
    ::chmod(rules.c_str(), 0600);
    // With the old file at 0600 and no umask, 0644 can come from neither of them. The umask
    // belongs to the whole process, so it is put back before the checks.
    const mode_t old = ::umask(0);
    const int status = Run("1", "2");
    ::umask(old);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Content(), RuleLine(1, 2));
    struct stat info = {};
    ASSERT_EQ(::stat(rules.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(RuleWriterInDirectory, EraseDeletesTheRuleForEitherIdMinusOne)
{
    // Both ids, then the vendor alone, then the product alone; 0xFFFFFFFF counts as -1.
    for (auto [vid, pid] : {std::pair{"-1", "-1"}, {"0xFFFFFFFF", "0x0001"}, {"5", "-1"}}) {
        std::ofstream(rules) << RuleLine(1, 2);
        EXPECT_EQ(Run(vid, pid), 0) << vid << " " << pid;
        EXPECT_FALSE(fs::exists(rules)) << vid << " " << pid;
        EXPECT_NE(report.find("rule file deleted ok\n\n"), std::string::npos);
    }
}

TEST_F(RuleWriterInDirectory, EraseWithoutRuleFileOnlyReports)
{
    EXPECT_EQ(Run("-1", "-1"), 0);
    EXPECT_EQ(report, "\nvid = 0xFFFFFFFF (0d-1)\npid = 0xFFFFFFFF (0d-1)\n\n");
}

TEST_F(RuleWriterInDirectory, EraseThroughALinkThatLeadsNowhereOnlyReports)
{
    // Dangling, or looping back to itself: either way no file, and the link stays.
    for (const auto* target : {"nowhere", "45-plimo-permissions.rules"}) {
        SCOPED_TRACE(target);
        // Removes the link of the round before, not what it points to.
        fs::remove(rules);
        fs::create_symlink(dir / target, rules);
        EXPECT_EQ(Run("-1", "7"), 0);
        EXPECT_EQ(report, "\nvid = 0xFFFFFFFF (0d-1)\npid = 0x0007 (0d7)\n\n");
        EXPECT_TRUE(fs::is_symlink(rules));
    }
}

TEST_F(RuleWriterInDirectory, EraseRemovesARuleFileLargerThanA32BitStatCanDescribe)
{
    // Sparse; without large-file support a 32-bit stat() fails on it, as on a large inode number.
    std::ofstream(rules) << RuleLine(1, 2);
    // 3 << 30 is 3221225472, above the 2147483647 that a signed 32-bit size can hold; the shift is
    // done in uintmax_t because it would overflow an int.
    fs::resize_file(rules, std::uintmax_t{3} << 30);
    EXPECT_EQ(Run("-1", "-1"), 0);
    EXPECT_FALSE(fs::exists(rules));
}

TEST_F(RuleWriterInDirectory, InvalidArgumentPrintsAndTouchesNothing)
{
    std::ofstream(rules) << "kept\n";
    // In the last pair the first id alone would mean an erase, so the file survives only if both
    // ids are checked before anything is done.
    for (auto [vid, pid] : {std::pair{"abc", "1"}, {"1", "0x"}, {"12 ", "1"}, {"-1", "zz"}}) {
        EXPECT_EQ(Run(vid, pid), 1) << vid << " " << pid;
        EXPECT_EQ(report, "");
        EXPECT_EQ(Content(), "kept\n");
    }
}

TEST_F(RuleWriterInDirectory, FailedWriteKeepsNothingHalfDoneAndReturns3)
{
    // A directory where the rule file should be: rename() over it fails after the data was written.
    fs::create_directory(rules);
    EXPECT_EQ(Run("0x0483", "0xDF11"), 3);
    EXPECT_EQ(report, "\nvid = 0x0483 (0d1155)\npid = 0xDF11 (0d57105)\n\n");
    EXPECT_TRUE(fs::is_directory(rules));
    EXPECT_EQ(Entries(), std::vector<std::string>{"45-plimo-permissions.rules"}) << "temporary file left behind";
}

TEST_F(RuleWriterInDirectory, MissingDirectoryReturns3)
{
    // The writer does not create the directory; it fails as for any other write.
    rules = dir / "missing" / "45-plimo-permissions.rules";
    EXPECT_EQ(Run("1", "2"), 3);
}

TEST_F(RuleWriterInDirectory, EraseLeavesADirectoryAlone)
{
    // Left empty on purpose: a plain remove() would succeed on an empty directory.
    fs::create_directory(rules);
    EXPECT_EQ(Run("-1", "-1"), 0);
    EXPECT_TRUE(fs::is_directory(rules));
}

} // namespace

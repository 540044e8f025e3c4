// The executable runs as root under pkexec in rule-writer mode, so it must load no toolkit.
#include "RunCommand.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <stdlib.h>

namespace {

std::set<std::string> NeededLibraries(const std::string& path)
{
    // readelf speaks the build's language, and its English words are read here.
    const auto result = RunCommand({"env", "LC_ALL=C", "readelf", "--dynamic", "--wide", path});
    EXPECT_EQ(result.exitStatus, 0) << "readelf failed on " << path;
    std::set<std::string> needed;
    const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    for (std::sregex_iterator it(result.output.begin(), result.output.end(), entry), end; it != end; ++it)
        needed.insert((*it)[1]);
    return needed;
}

// The dynamic loader's name is each architecture's own (ld-linux-aarch64.so.1, ld64.so.1 ...).
TEST(Executable, NeedsOnlyTheCAndCxxRuntimes)
{
    const auto needed = NeededLibraries(KORVANE_EXE);
    ASSERT_FALSE(needed.empty()) << "no dynamic section read";
    const std::regex allowed(
        R"((libc|libm|libstdc\+\+|libgcc_s|libasan|libubsan)\.so\.\d+|(ld-linux[-\w]*|ld64)\.so\.\d)");
    for (const auto& library : needed) EXPECT_TRUE(std::regex_match(library, allowed)) << library;
}

// What the rule writer has mapped, read by itself at its very end, when everything it ever loaded
// is still there (under an emulator too, which shows the program its own map).
TEST(Executable, RuleWriterModeMapsNoToolkitLibrary)
{
    char pattern[] = "/tmp/korvane-maps-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::string command = "KORVANE_MAPS_TO='" + dir + "/maps' LD_PRELOAD='" KORVANE_MAPS_AT_EXIT "' ";
    // The sanitizers' runtime would otherwise insist on coming first.
    command += "ASAN_OPTIONS=verify_asan_link_order=0 ";
    for (const auto& word : OwnProgram(KORVANE_EXE, {"abc", "1"})) command += "'" + word + "' "; // turned down
    const auto result = RunCommand({"sh", "-c", command});
    std::ifstream maps(dir + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
    std::filesystem::remove_all(dir);

    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(mapped.find("libc.so"), std::string::npos) << "no map read at its exit:\n" << mapped;
    const std::regex toolkit(R"((libgtk|libgdk|libglib|libgio|libgobject|libX11|libxcb|libwayland|korvane-window))");
    EXPECT_FALSE(std::regex_search(mapped, toolkit)) << mapped;
}

// Everything else inside the module is its own: exported, it could take the place of a library's
// symbol of the same name in the process.
TEST(Executable, TheWindowModuleExportsItsEntryPointOnly)
{
    const auto result = RunCommand({"env", "LC_ALL=C", "readelf", "--dyn-syms", "--wide", KORVANE_WINDOW_MODULE_FILE});
    ASSERT_EQ(result.exitStatus, 0) << "readelf failed";
    // Num: Value Size Type Bind Vis Ndx Name
    const std::regex defined(R"(^\s*\d+:\s+\S+\s+\S+\s+\S+\s+(GLOBAL|WEAK|UNIQUE)\s+\S+\s+(\d+)\s+(\S+))");
    std::vector<std::string> exported;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch symbol;
        if (std::regex_search(line, symbol, defined)) exported.push_back(symbol[3]);
    }
    EXPECT_EQ(exported, std::vector<std::string>{"korvane_window_main"});
}

TEST(Executable, WithoutItsWindowModuleSaysSoInOneLine)
{
    // A copy of the executable with no lib/korvane beside it, as after a broken install.
    char pattern[] = "/tmp/korvane-lonely-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::filesystem::create_directory(dir + "/bin");
    std::filesystem::copy_file(KORVANE_EXE, dir + "/bin/korvane");
    std::string command;
    for (const auto& word : OwnProgram(dir + "/bin/korvane", {})) command += "'" + word + "' ";
    const auto result = RunCommand({"sh", "-c", command + "2>&1"});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    EXPECT_NE(result.output.find("korvane: cannot load the window module"), std::string::npos) << result.output;
}

} // namespace

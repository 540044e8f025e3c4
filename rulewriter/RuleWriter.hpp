#pragma once

#include "IdText.hpp"

#include <cstdio>
#include <string>
#include <string_view>

inline constexpr const char* RulesFilePath = "/etc/udev/rules.d/45-plimo-permissions.rules";

// Exit statuses of the rule writer; each names the step that failed.
namespace RuleWriterExit {
inline constexpr int Ok = 0;
inline constexpr int InvalidArgument = 1;
inline constexpr int EraseFailed = 2;
inline constexpr int WriteFailed = 3;
} // namespace RuleWriterExit

// The one line of the rule file. udev compares ATTRS case-sensitively with sysfs, which holds
// lower-case hex, so the ids go in lower case.
std::string RuleLine(DeviceId vid, DeviceId pid);

// Writes or erases the rule file at rulesPath, reports on out, and returns the exit status.
int RunRuleWriter(std::string_view vidText, std::string_view pidText, const std::string& rulesPath, std::FILE* out);

// The program's first step: with exactly two arguments it runs the rule writer on RulesFilePath
// and ends the process with its status; with any other count it returns.
void RuleWriter(int argc, char** argv);

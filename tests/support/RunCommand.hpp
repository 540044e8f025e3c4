#pragma once

#include <string>
#include <vector>

struct CommandResult {
    int exitStatus = -1; // -1 when the command did not exit normally
    std::string output;  // what it wrote on standard output
};

// Runs argv[0] (looked up on PATH) and waits for it, collecting its standard output.
CommandResult RunCommand(const std::vector<std::string>& argv);

// The command that runs one of this build's own executables: under the cross-compiling emulator
// when the build targets an architecture this kernel cannot run.
std::vector<std::string> OwnProgram(const std::string& path, const std::vector<std::string>& args);

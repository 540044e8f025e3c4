#pragma once

#include "Process.hpp"

#include <string>

// Starts `sh -c script` with its output on pipes, as the window starts its log reader.
inline void StartShell(Process& process, const std::string& script)
{
    process.Executable = "sh";
    process.Parameters = {"-c", script};
    process.UsePipes = true;
    process.Execute();
}

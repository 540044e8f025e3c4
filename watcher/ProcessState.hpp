#pragma once

#include <string>
#include <sys/types.h>

// What /proc tells of a process, to anyone: its name (that of the program it runs now) and whether
// it has ended, unreaped.
struct ProcessState {
    bool known = false; // false: no such process, or /proc did not say
    std::string name;
    bool ended = false;
};

ProcessState ReadProcessState(pid_t pid);

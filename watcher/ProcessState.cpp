#include "ProcessState.hpp"

#include <fcntl.h>
#include <unistd.h>

ProcessState ReadProcessState(pid_t pid)
{
    std::string stat;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char chunk[1024];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) stat.append(chunk, static_cast<std::size_t>(n));
        ::close(fd);
    }
    // The name stands in parentheses and may hold any character, parentheses too: it ends at the last.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    ProcessState state;
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size())
        return state;
    state.known = true;
    state.name = stat.substr(open + 1, close - open - 1);
    state.ended = stat[close + 2] == 'Z' || stat[close + 2] == 'X';
    return state;
}

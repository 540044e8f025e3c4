#include "ProcessState.hpp"

#include <fstream>
#include <iterator>

ProcessState ReadProcessState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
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

/*
 * Resolves the /proc/self/exe link to a path.
 */
#include "OwnExecutable.hpp"

#include <climits>
#include <unistd.h>

std::string OwnExecutablePath()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    // readlink cuts a long path without an error, so a completely filled buffer counts as failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path || path[0] != '/') return {};
    return std::string(path, static_cast<std::size_t>(length));
}

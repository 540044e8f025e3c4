/*
 * Ties a uniquely named directory to an object's lifetime.
 */
#include "ScratchDirectory.hpp"

#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <vector>

ScratchDirectory::ScratchDirectory(const std::string& purpose)
{
    const std::string pattern = "/tmp/korvane-" + purpose + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) throw std::runtime_error("cannot make a scratch directory for " + purpose);
    path = name.data();
}

ScratchDirectory::~ScratchDirectory()
{
    // With an error code, a failed removal doesn't throw from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

/*
 * Checks USER against the password database first, then falls back to the real user id's own
 * entry.
 */
#include "UserName.hpp"

#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

std::string CurrentUserName()
{
    const uid_t uid = ::getuid();
    if (const char* user = std::getenv("USER"); user && *user) {
        if (const passwd* account = ::getpwnam(user); account && account->pw_uid == uid) return user;
    }
    // May overwrite the entry getpwnam returned, which is no longer needed here.
    if (const passwd* account = ::getpwuid(uid); account && account->pw_name && *account->pw_name) {
        return account->pw_name;
    }
    throw std::runtime_error("no user name found for user id " + std::to_string(uid));
}

/*
 * Sets USER to one value after another, and finally unsets it, to check that CurrentUserName()
 * still gives the account name of the real user id.
 */
#include "UserName.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace {

TEST(UserName, IsTheRealUsersWhateverUserSays)
{
    const std::optional<std::string> saved =
        std::getenv("USER") ? std::optional<std::string>(std::getenv("USER")) : std::nullopt;
    // Copied at once, since later getpwuid() calls may overwrite the storage it returns.
    const std::string own = ::getpwuid(::getuid())->pw_name;
    const std::string other = ::getuid() == 0 ? "daemon" : "root";
    for (const char* user :
         {own.c_str(), other.c_str(), "-Gsudo", "nosuchaccount", "", static_cast<const char*>(nullptr)}) {
        if (user)
            ::setenv("USER", user, 1);
        else
            ::unsetenv("USER");
        EXPECT_EQ(CurrentUserName(), own) << "USER=" << (user ? user : "(unset)");
    }
    if (saved)
        ::setenv("USER", saved->c_str(), 1);
    else
        ::unsetenv("USER");
}

} // namespace

#pragma once

#include <string>

// The login name of the account this process really runs as. USER is kept when it names that very
// account (an alias with the same id included); anything else it says is ignored, since the name
// goes to a command run as root. Throws std::runtime_error when the account has no name.
std::string CurrentUserName();

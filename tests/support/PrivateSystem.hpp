#pragma once

#include <optional>
#include <string>

// Moves this process into a mount namespace of its own in which /etc is a throw-away overlay and
// /etc/udev/rules.d an empty tmpfs, so tests can write system files without touching the host.
// Returns why that is impossible here (not root, no namespaces), or nothing once it is done.
std::optional<std::string> EnterPrivateSystem();

// Mounts the rules directory read-only or writable again (it stays empty or as it was).
void SetRulesDirectoryReadOnly(bool readOnly);

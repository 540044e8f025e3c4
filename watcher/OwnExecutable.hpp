#pragma once

#include <string>

// Absolute path of the running executable; empty when the system does not tell it.
std::string OwnExecutablePath();

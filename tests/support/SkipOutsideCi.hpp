#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <string_view>

inline bool RunningInCi()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

// Skips a test that this machine cannot run; in CI, which runs as root with everything installed,
// such a test has failed: CI must not pass on tests that did not run.
#define KORVANE_SKIP(reason)                                                                                           \
    do {                                                                                                               \
        if (RunningInCi()) FAIL() << "skipped in CI, where every test must run: " << (reason);                         \
        GTEST_SKIP() << (reason);                                                                                      \
    } while (false)

#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

// How long a test waits for something that should happen at once. Only a limit against a hang:
// a slow or loaded machine (a buildd of a slow architecture) lengthens it with
// KORVANE_TEST_TIME_FACTOR, and nothing passes or fails on speed.
inline int ScaledMs(int ms)
{
    const char* factor = std::getenv("KORVANE_TEST_TIME_FACTOR");
    const int times = factor ? std::atoi(factor) : 1;
    return ms * (times > 1 ? times : 1);
}

// Waits until a condition holds; the child runs at its own pace.
template <class Condition> bool Eventually(Condition condition, int limitMs = 5000)
{
    for (int waited = 0; waited < ScaledMs(limitMs); waited += 10) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

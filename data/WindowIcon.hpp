#pragma once

#include <cstddef>
#include <span>

// One size of the window's icon, as PNG data built into the program.
struct WindowIconPng {
    const unsigned char* data;
    std::size_t size;
};

// The sizes window managers show in title bars, task bars and window switchers, smallest first.
std::span<const WindowIconPng> WindowIconPngs();

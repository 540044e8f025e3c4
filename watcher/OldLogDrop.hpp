#pragma once

#include <cstddef>
#include <cstdint>

// Keeps track of dropping the kernel log as it stood when its reader started: only what comes
// after is news. The old log can be larger than a pipe holds, and the reader refills the pipe as
// it is emptied, so it is over once the reader has been quiet for quietMs; limitMs keeps a log
// that never pauses from being dropped for ever. Fed on the window's ticks, so that the window
// never waits for the old log to end.
class OldLogDrop {
public:
    OldLogDrop(std::uint64_t quietMs, std::uint64_t limitMs) : quiet(quietMs), limit(limitMs) {}

    void Begin(std::uint64_t now);
    // What the reader gave (and we dropped) since the last call; ends the drop once it is over.
    void Count(std::size_t bytes, std::uint64_t now);
    bool Active() const { return active; }

private:
    std::uint64_t quiet;
    std::uint64_t limit;
    bool active = false;
    std::uint64_t lastBytesAt = 0;
    std::uint64_t endsBy = 0;
};

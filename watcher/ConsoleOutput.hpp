#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

// Our standard output or error, written without ever waiting: a pipe nobody reads or a terminal
// stopped with Ctrl-S must not freeze the window, whoever made that pipe or terminal. A writer
// thread of its own waits on the output instead, also on one that another program sharing the
// open file made non-blocking (EAGAIN means full, not gone); the window only hands text over. Of
// what others say through us (the kernel log, the toolkit's messages), what goes beyond Capacity
// bytes waiting is dropped, and the drop is told in one line that stands exactly where the gap is,
// once there is room again. The program's own lines are never dropped.
// A regular file never keeps a writer waiting, and shares its position with the commands we
// start: it is written at once, in order with them.
class ConsoleOutput {
public:
    static constexpr std::size_t Capacity = std::size_t{64} * 1024;

    explicit ConsoleOutput(int fd);
    // Gives an output that still takes text the rest of it; a stalled one is not waited for.
    ~ConsoleOutput();
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    // Echoed kernel log: what does not fit is dropped, and the drop told; a line may be cut.
    void Echo(std::string_view text);
    // Someone else's message (the toolkit's): kept whole or dropped whole, never cut.
    void EchoWhole(std::string_view text);
    // The program's own lines: always kept, and written in their place.
    void Say(std::string_view text);
    // Lets the note of a drop in once there is room for it.
    void Flush();

    // The place in the stream after everything handed over so far; Reached(mark) once all of it
    // before the mark has gone out (or can never go out).
    std::uint64_t Mark() const;
    bool Reached(std::uint64_t mark) const;
    std::size_t Kept() const;
    // Waits until everything handed over has gone out, or the output has taken nothing for
    // quietMs, or limitMs has passed in all (none when negative); tells whether it all went.
    bool Drain(int quietMs, int limitMs = -1) const;
    // Waits until everything handed over has gone out, for limitMs at most in all; an output found
    // stalled is not waited on again until it takes something: a stream of messages into a stalled
    // output must not hold the caller each time, nor a slow one for long.
    bool DrainUnlessStalled(int limitMs) const;

    struct Shared;

private:
    void Append(std::string_view text);
    void PlaceNote();
    void Take(std::string_view text, bool whole);

    bool file = false;
    std::shared_ptr<Shared> shared;
    std::thread writer;
};

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

// Our standard output, written without ever waiting: a pipe nobody reads or a terminal stopped
// with Ctrl-S must not freeze the window. What the output does not take at once is kept, up to
// Capacity bytes, and written by Flush() when it can be; bytes beyond that are dropped, and the
// drop is told in one line once the output flows again. The descriptor that children and the
// terminal share stays as it was (blocking): we write through a non-blocking one of our own.
class ConsoleOutput {
public:
    static constexpr std::size_t Capacity = std::size_t{64} * 1024;

    explicit ConsoleOutput(int fd);
    ~ConsoleOutput();
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    // Writes as much as the output takes now and keeps the rest.
    void Write(std::string_view text);
    // Writes what is kept, as far as the output takes it now.
    void Flush();

    // The place in the stream after everything written so far; Reached(mark) once all of it
    // before the mark has gone out (or can never go out).
    std::uint64_t Mark() const { return sent + kept.size(); }
    bool Reached(std::uint64_t mark) const { return sent >= mark; }
    std::size_t Kept() const { return kept.size(); }

private:
    ssize_t WriteSome(const char* bytes, std::size_t count) const;

    int fd;
    int own = -1; // our non-blocking description of the same file, where one can be had
    bool socket = false;
    bool gone = false; // the reader went away: nothing more can be written
    std::string kept;
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;
};

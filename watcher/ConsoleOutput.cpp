#include "ConsoleOutput.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

struct ConsoleOutput::Shared {
    int fd = -1;
    bool socket = false;
    mutable std::mutex lock;
    std::condition_variable work;             // text to write, or the end
    mutable std::condition_variable progress; // the output took some, or is gone
    std::string kept;                         // handed over, not yet taken by the output
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0; // of the echo, since the gap opened; told by the note
    char last = '\n';          // the last byte before the gap, to start the note on a line of its own
    bool gone = false;         // the reader went away: nothing more can be written
    bool ending = false;
    mutable bool stalled = false;        // a drain found the output taking nothing
    mutable std::uint64_t stalledAt = 0; // what had been sent then
};

namespace {

ssize_t WriteSome(const ConsoleOutput::Shared& out, const char* bytes, std::size_t count)
{
    // A session's journal is a socket, which would raise SIGPIPE for write().
    if (out.socket) return ::send(out.fd, bytes, count, MSG_NOSIGNAL);
    return ::write(out.fd, bytes, count);
}

// The only place that waits on the output.
void WriteKept(const std::shared_ptr<ConsoleOutput::Shared>& out)
{
    // Signals are the window's to handle; a reader that goes away makes the write fail with EPIPE
    // here instead of raising SIGPIPE for the process.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    constexpr std::size_t Chunk = 4096;
    char chunk[Chunk];
    std::unique_lock<std::mutex> hold(out->lock);
    for (;;) {
        out->work.wait(hold, [&] { return out->ending || !out->kept.empty(); });
        if (out->kept.empty()) return;
        const std::size_t count = std::min(Chunk, out->kept.size());
        std::copy_n(out->kept.data(), count, chunk);
        hold.unlock();
        const ssize_t n = WriteSome(*out, chunk, count);
        const int error = errno;
        hold.lock();
        if (n > 0) {
            out->kept.erase(0, static_cast<std::size_t>(n));
            out->sent += static_cast<std::uint64_t>(n);
        } else if (n < 0 && error == EINTR) {
            continue;
        } else if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            // Another program sharing the open file made it non-blocking: the output is full, not
            // gone, so wait for room as a blocking write would.
            hold.unlock();
            pollfd room{out->fd, POLLOUT, 0};
            ::poll(&room, 1, -1);
            hold.lock();
            continue;
        } else {
            // No reader any more, or an error that another try will not mend.
            out->sent += out->kept.size();
            out->kept.clear();
            out->dropped = 0;
            out->gone = true;
        }
        out->progress.notify_all();
        if (out->gone) return;
    }
}

constexpr std::string_view NoteOpening = "[korvane: ";
constexpr std::string_view NoteClosing = " bytes of output not shown]\n";

std::string Note(std::uint64_t dropped, char last)
{
    std::string note(last == '\n' ? "" : "\n");
    note.append(NoteOpening).append(std::to_string(dropped)).append(NoteClosing);
    return note;
}

// Asked on every tick while a gap is open: counted, not written out.
std::size_t NoteLength(std::uint64_t dropped, char last)
{
    std::size_t digits = 1;
    for (; dropped >= 10; dropped /= 10) ++digits;
    return (last == '\n' ? 0 : 1) + NoteOpening.size() + digits + NoteClosing.size();
}

} // namespace

ConsoleOutput::ConsoleOutput(int fd) : shared(std::make_shared<Shared>())
{
    shared->fd = fd;
    struct stat info = {};
    const bool known = ::fstat(fd, &info) == 0;
    file = known && S_ISREG(info.st_mode);
    if (file) return;
    shared->socket = known && S_ISSOCK(info.st_mode);
    writer = std::thread(WriteKept, shared);
}

ConsoleOutput::~ConsoleOutput()
{
    if (!writer.joinable()) return;
    // The writer ends once it has written everything; waiting longer on a stalled output would
    // keep a closed window's process alive, so it is left to end with the process then.
    const bool drained = Drain(100);
    {
        const std::lock_guard<std::mutex> hold(shared->lock);
        shared->ending = true;
    }
    shared->work.notify_all();
    if (drained) {
        writer.join();
    } else {
        writer.detach();
    }
}

void ConsoleOutput::Append(std::string_view text)
{
    if (text.empty()) return;
    shared->kept.append(text);
    shared->last = text.back();
}

void ConsoleOutput::PlaceNote()
{
    Append(Note(shared->dropped, shared->last));
    shared->dropped = 0;
}

void ConsoleOutput::Echo(std::string_view text)
{
    Take(text, false);
}

void ConsoleOutput::EchoWhole(std::string_view text)
{
    Take(text, true);
}

void ConsoleOutput::Take(std::string_view text, bool whole)
{
    if (file) {
        Say(text);
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(shared->lock);
        if (shared->gone) return;
        auto& out = *shared;
        // The gap closes with its note only where the text that follows fits behind it.
        if (out.dropped > 0 && out.kept.size() + NoteLength(out.dropped, out.last) + text.size() <= Capacity)
            PlaceNote();
        if (out.dropped > 0) {
            out.dropped += text.size();
            return;
        }
        const std::size_t room = Capacity - std::min(Capacity, out.kept.size());
        const std::size_t taken = whole && text.size() > room ? 0 : std::min(room, text.size());
        Append(text.substr(0, taken));
        out.dropped += text.size() - taken;
    }
    shared->work.notify_one();
}

void ConsoleOutput::Say(std::string_view text)
{
    if (file) {
        // A file never keeps a writer waiting; written now, it keeps its place among the children's.
        // Held throughout, so that writers on other threads neither mix their text nor race on sent.
        const std::lock_guard<std::mutex> hold(shared->lock);
        while (!text.empty()) {
            const ssize_t n = WriteSome(*shared, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
            shared->sent += static_cast<std::uint64_t>(n);
        }
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(shared->lock);
        if (shared->gone) return;
        if (shared->dropped > 0) PlaceNote();
        Append(text);
    }
    shared->work.notify_one();
}

void ConsoleOutput::Flush()
{
    if (file) return;
    {
        const std::lock_guard<std::mutex> hold(shared->lock);
        if (shared->dropped == 0 || shared->kept.size() + NoteLength(shared->dropped, shared->last) > Capacity) return;
        PlaceNote();
    }
    shared->work.notify_one();
}

std::uint64_t ConsoleOutput::Mark() const
{
    const std::lock_guard<std::mutex> hold(shared->lock);
    return shared->sent + shared->kept.size();
}

bool ConsoleOutput::Reached(std::uint64_t mark) const
{
    const std::lock_guard<std::mutex> hold(shared->lock);
    return shared->sent >= mark;
}

std::size_t ConsoleOutput::Kept() const
{
    const std::lock_guard<std::mutex> hold(shared->lock);
    return shared->kept.size();
}

bool ConsoleOutput::Drain(int quietMs, int limitMs) const
{
    using Clock = std::chrono::steady_clock;
    const auto end = limitMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(limitMs);
    std::unique_lock<std::mutex> hold(shared->lock);
    for (;;) {
        if (shared->kept.empty()) return true;
        const auto now = Clock::now();
        if (now >= end) return false;
        const std::uint64_t before = shared->sent;
        const auto quietEnd = now + std::chrono::milliseconds(quietMs);
        shared->progress.wait_until(hold, std::min(quietEnd, end),
                                    [&] { return shared->kept.empty() || shared->sent != before; });
        if (shared->sent == before && !shared->kept.empty() && Clock::now() >= quietEnd) {
            shared->stalled = true;
            shared->stalledAt = before;
            return false;
        }
    }
}

bool ConsoleOutput::DrainUnlessStalled(int limitMs) const
{
    std::unique_lock<std::mutex> hold(shared->lock);
    if (shared->kept.empty()) return true;
    if (shared->stalled && shared->sent == shared->stalledAt) return false;
    const std::uint64_t before = shared->sent;
    if (shared->progress.wait_for(hold, std::chrono::milliseconds(limitMs), [&] { return shared->kept.empty(); }))
        return true;
    if (shared->sent == before) {
        shared->stalled = true;
        shared->stalledAt = before;
    }
    return false;
}

#include "ConsoleOutput.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

ConsoleOutput::ConsoleOutput(int outputFd) : fd(outputFd)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || S_ISREG(info.st_mode)) return; // a file never keeps a writer waiting
    if (S_ISSOCK(info.st_mode)) {
        socket = true; // a session's journal: send() takes a flag instead
        return;
    }
    // O_NONBLOCK on the shared descriptor would make the children's writes fail; a description of
    // our own carries it for us alone. Without /proc, writes block as they always did.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

ConsoleOutput::~ConsoleOutput()
{
    if (own >= 0) ::close(own);
}

ssize_t ConsoleOutput::WriteSome(const char* bytes, std::size_t count) const
{
    if (socket) return ::send(fd, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    return ::write(own >= 0 ? own : fd, bytes, count);
}

void ConsoleOutput::Write(std::string_view text)
{
    if (gone) return;
    const std::size_t room = Capacity - std::min(Capacity, kept.size());
    const std::size_t taken = std::min(room, text.size());
    kept.append(text.substr(0, taken));
    dropped += text.size() - taken;
    Flush();
}

void ConsoleOutput::Flush()
{
    while (!gone) {
        if (dropped > 0) {
            const std::string note = "[korvane: " + std::to_string(dropped) + " bytes of output not shown]\n";
            if (kept.size() + note.size() <= Capacity) {
                kept += note;
                dropped = 0;
            }
        }
        if (kept.empty()) return;
        const ssize_t n = WriteSome(kept.data(), kept.size());
        if (n > 0) {
            kept.erase(0, static_cast<std::size_t>(n));
            sent += static_cast<std::uint64_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else if (n == 0 || errno != EINTR) {
            // No reader any more, or an error that another try will not mend.
            sent += kept.size();
            kept.clear();
            dropped = 0;
            gone = true;
        }
    }
}

// Preloaded into a program under test: copies the program's own memory map to the file named by
// KORVANE_MAPS_TO as the program ends, when everything it ever loaded is still mapped. Plain system
// calls only, so that it adds no library of its own to what it reports.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

__attribute__((destructor)) void CopyMapsAtExit()
{
    const char* to = ::getenv("KORVANE_MAPS_TO");
    if (to == nullptr) return;
    const int in = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    const int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char buffer[4096];
    for (ssize_t n; in >= 0 && out >= 0 && (n = ::read(in, buffer, sizeof buffer)) > 0;)
        if (::write(out, buffer, static_cast<size_t>(n)) != n) break;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
}

} // namespace

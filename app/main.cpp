#include "OwnExecutable.hpp"
#include "RuleWriter.hpp"

#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// A launcher may start us with 0, 1 or 2 closed; the next file opened would then take its place,
// and the rule file or the display connection would receive what was meant for the terminal.
void OpenClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) continue;
        // open() takes the lowest free number, which is this one.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0) ::close(opened);
    }
}

// The window module sits at a fixed place beside the executable, never found through a search
// path that someone else could point elsewhere.
int RunWindow()
{
    const std::string executable = OwnExecutablePath();
    if (executable.empty()) {
        std::fprintf(stderr, "korvane: cannot find its own executable to load the window from\n");
        return 1;
    }
    const std::string module = executable.substr(0, executable.rfind('/') + 1) + KORVANE_WINDOW_MODULE;
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "korvane: cannot load the window module: %s\n", ::dlerror());
        return 1;
    }
    auto* windowMain = reinterpret_cast<int (*)()>(::dlsym(handle, "korvane_window_main"));
    if (!windowMain) {
        std::fprintf(stderr, "korvane: %s is not a korvane window module\n", module.c_str());
        return 1;
    }
    return windowMain();
}

} // namespace

int main(int argc, char** argv)
{
    OpenClosedStandardDescriptors();
    // Decided before anything else exists: under pkexec there may be no display to talk to.
    RuleWriter(argc, argv);
    return RunWindow();
}

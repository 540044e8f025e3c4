#include "OwnExecutable.hpp"
#include "RuleWriter.hpp"

#include <cstdio>
#include <dlfcn.h>
#include <string>

namespace {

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
    // Decided before anything else exists: under pkexec there may be no display to talk to.
    RuleWriter(argc, argv);
    return RunWindow();
}

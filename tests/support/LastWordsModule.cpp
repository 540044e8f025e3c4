// A toolkit module for the tests: the window's process says its last words a second after it
// starts, as a toolkit meeting a fatal fault would. KORVANE_LAST_WORDS says how.
#include <cstdlib>
#include <glib.h>
#include <string_view>
#include <unistd.h>

namespace {

gboolean Speak(gpointer)
{
    const char* chosen = std::getenv("KORVANE_LAST_WORDS");
    const std::string_view how = chosen ? chosen : "";
    if (how == "error") {
        g_log_structured("Korvane-Test", G_LOG_LEVEL_ERROR, "MESSAGE", "last words: %s", "error");
    } else if (how == "old-error") {
        g_log("Korvane-Test", G_LOG_LEVEL_ERROR, "last words: %s", "old-error");
    } else if (how == "warning") {
        g_log_structured("Korvane-Test", G_LOG_LEVEL_WARNING, "MESSAGE", "last words: %s", "warning");
    } else if (how == "printerr-exit") {
        g_printerr("last words: %s\n", "printerr-exit");
        ::_exit(1);
    }
    return G_SOURCE_REMOVE;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***)
{
    g_timeout_add(1000, Speak, nullptr);
}

// A toolkit module for the tests: the window's process says its last words a second after it
// starts, as a toolkit meeting a fatal fault would. KORVANE_LAST_WORDS says how.
#include <cstdlib>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <string_view>
#include <sys/socket.h>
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
    } else if (how == "old-warning") {
        g_log("Korvane-Test", G_LOG_LEVEL_WARNING, "last words: %s", "old-warning");
    } else if (how == "critical") {
        g_log_structured("Korvane-Test", G_LOG_LEVEL_CRITICAL, "MESSAGE", "last words: %s", "critical");
    } else if (how == "printerr-exit") {
        g_printerr("last words: %s\n", "printerr-exit");
        ::_exit(1);
    } else if (how == "print-exit") {
        g_print("last words: %s\n", "print-exit");
        ::_exit(1);
    } else if (how == "display-lost") {
        // More than a pipe holds, and more than a slow reader takes within the wait the warnings
        // have; then the display goes:
        // GDK finds it gone on its next look and ends the process at once.
        for (int line = 0; line < 1200; ++line) g_warning("a burst of warnings, %04d", line);
        g_printerr("last words: %s\n", "display-lost");
        GdkDisplay* display = gdk_display_get_default();
        if (GDK_IS_X11_DISPLAY(display)) ::shutdown(ConnectionNumber(GDK_DISPLAY_XDISPLAY(display)), SHUT_RDWR);
        if (GDK_IS_WAYLAND_DISPLAY(display))
            ::shutdown(wl_display_get_fd(gdk_wayland_display_get_wl_display(display)), SHUT_RDWR);
    } else if (how == "print-flood") {
        // Far more than a stalled standard output takes: what follows must come all the same.
        for (int line = 0; line < 4000; ++line) g_print("%0100d\n", line);
        g_printerr("last words: %s\n", "print-flood");
    }
    return G_SOURCE_REMOVE;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***)
{
    g_timeout_add(1000, Speak, nullptr);
}

#include "ToolkitMessages.hpp"

#include "MessageWait.hpp"
#include "MillisecondClock.hpp"

#include <atomic>
#include <cstdlib>
#include <gdk/gdkx.h>
#include <glib.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// How long an output that takes nothing holds the process's last words before it is given up: a
// slow reader frees room for a whole chunk only after a few of its reads.
constexpr int LastWordsQuietMs = 1000;

struct Outputs {
    Outputs(ConsoleOutput& out, ConsoleOutput& err, GLogLevelFlags fatal) : output(out), errors(err), alwaysFatal(fatal)
    {}
    ConsoleOutput& output;
    ConsoleOutput& errors;
    // The levels G_DEBUG=fatal-warnings or fatal-criticals made fatal: GLib reads G_DEBUG as it
    // starts, before this, and nothing of ours changes the mask later.
    GLogLevelFlags alwaysFatal;
    MessageWait outputWait{MonotonicMicroseconds};
    MessageWait errorsWait{MonotonicMicroseconds};
    // Once the window has closed, the process keeps a bound: its last words go out by then.
    std::atomic<std::uint64_t> endByMs{0};
};

Outputs* outputs = nullptr;

void WaitUntilOut(Outputs& to, const ConsoleOutput& out)
{
    MessageWait& wait = &out == &to.output ? to.outputWait : to.errorsWait;
    wait.WaitUntilOut([&out](int limitMs) { out.DrainUnlessStalled(limitMs); });
}

// What the outputs still hold goes out before the process ends, for as long as they move; after the
// window has closed, only until the bound.
void SayLastWords()
{
    if (!outputs) return;
    for (ConsoleOutput* out : {&outputs->errors, &outputs->output}) {
        out->Flush();
        const std::uint64_t endBy = outputs->endByMs;
        if (endBy == 0) {
            out->Drain(LastWordsQuietMs);
            continue;
        }
        const std::uint64_t now = MonotonicMilliseconds();
        out->Drain(LastWordsQuietMs, static_cast<int>(endBy > now ? endBy - now : 0));
    }
}

// What GDK says on Wayland when it has lost the display, before it ends the process with _exit(),
// which runs nothing of ours: it may be the last we hear. (On X11 our handler runs first.)
bool LostTheDisplay(GLogLevelFlags level, const char* domain, const GLogField* fields, gsize count)
{
    if ((level & G_LOG_LEVEL_MESSAGE) == 0 || !domain || std::string_view(domain) != "Gdk") return false;
    for (gsize i = 0; i < count; ++i) {
        if (std::string_view(fields[i].key) != "MESSAGE") continue;
        const auto* value = static_cast<const char*>(fields[i].value);
        const std::string_view text = fields[i].length < 0
                                          ? std::string_view(value)
                                          : std::string_view(value, static_cast<std::size_t>(fields[i].length));
        for (std::string_view fatal : {"Error reading events from display", "Error flushing display",
                                       "dispatching to Wayland display", "Lost connection to Wayland compositor"})
            if (text.find(fatal) != std::string_view::npos) return true;
    }
    return false;
}

// GDK's handler of a lost X display ends the process with _exit() once it has said so, as an info
// that is not shown unless asked for: ours runs first.
XIOErrorHandler gdkLostDisplay = nullptr;
int LostXDisplay(Display* display)
{
    SayLastWords();
    return gdkLostDisplay ? gdkLostDisplay(display) : 0;
}

// A message of g_log() and its like: GLib itself ends the process after it if it is fatal.
bool FromOldApi(const GLogField* fields, gsize count)
{
    return count > 0 && std::string_view(fields[0].key) == "GLIB_OLD_LOG_API" &&
           std::string_view(static_cast<const char*>(fields[0].value)) == "1";
}

// As GLib's default writer ends the process on a message that G_DEBUG made fatal.
[[noreturn]] void EndAsGLibDoes(GLogLevelFlags level)
{
    if (g_test_subprocess()) ::_exit(1);
    if ((level & G_LOG_FLAG_RECURSION) != 0) g_abort();
    G_BREAKPOINT();
    g_abort();
}

GLogWriterOutput WriteMessage(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data)
{
    auto& to = *static_cast<Outputs*>(data);
    const char* domain = nullptr;
    for (gsize i = 0; i < count; ++i)
        if (std::string_view(fields[i].key) == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
    const std::unique_ptr<char, decltype(&g_free)> text(g_log_writer_format_fields(level, fields, count, FALSE),
                                                        g_free);
    // GLib never passes G_LOG_FLAG_FATAL to a writer: an error always ends the process, and so does
    // a level that G_DEBUG made fatal.
    const bool fatal = (level & (G_LOG_LEVEL_ERROR | to.alwaysFatal)) != 0;
    const bool last = fatal || LostTheDisplay(level, domain, fields, count);
    const bool chatter = (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) != 0 && !last;
    ConsoleOutput& out = chatter ? to.output : to.errors;
    const std::string line = std::string(text.get()) + "\n";
    if (last) {
        // Kept whatever the output holds already: these words explain the end.
        out.Say(line);
        SayLastWords();
        // Errors, and fatal messages of g_log(), GLib ends itself once we return.
        if (fatal && (level & G_LOG_LEVEL_ERROR) == 0 && !FromOldApi(fields, count)) EndAsGLibDoes(level);
        return G_LOG_WRITER_HANDLED;
    }
    out.EchoWhole(line);
    if (!chatter) {
        WaitUntilOut(to, out);
    }
    return G_LOG_WRITER_HANDLED;
}

// g_print() and g_printerr() would write through stdio, which waits on a stalled output.
void Print(const gchar* text)
{
    outputs->output.EchoWhole(text);
    WaitUntilOut(*outputs, outputs->output);
}

void PrintError(const gchar* text)
{
    outputs->errors.EchoWhole(text);
    WaitUntilOut(*outputs, outputs->errors);
}

} // namespace

void SendToolkitMessagesTo(ConsoleOutput& output, ConsoleOutput& errors)
{
    // Reading the mask means setting it; error is always in it, so it comes back as it was.
    const GLogLevelFlags alwaysFatal = g_log_set_always_fatal(G_LOG_LEVEL_ERROR);
    g_log_set_always_fatal(alwaysFatal);
    // GLib keeps the writer to the very end of the process.
    outputs = new Outputs(output, errors, static_cast<GLogLevelFlags>(alwaysFatal & ~G_LOG_FLAG_RECURSION));
    g_log_set_writer_func(WriteMessage, outputs, nullptr);
    g_set_print_handler(Print);
    g_set_printerr_handler(PrintError);
    // Every end through exit(): ours, and the toolkit's when it cannot open a display.
    std::atexit(SayLastWords);
}

void SayLastWordsWhenTheDisplayIsLost()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display) || gdkLostDisplay) return;
    gdkLostDisplay = XSetIOErrorHandler(LostXDisplay);
}

void EndOutputsBy(std::uint64_t endByMs)
{
    if (outputs) outputs->endByMs = endByMs;
}

#include "ToolkitMessages.hpp"

#include <glib.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// A message that may be the process's last (an abort, or an exit right after it) goes out before
// the caller goes on; an output that has stalled holds it for this long at most.
constexpr int LastWordsMs = 100;

struct Outputs {
    ConsoleOutput& output;
    ConsoleOutput& errors;
    // The levels G_DEBUG=fatal-warnings or fatal-criticals made fatal: GLib reads G_DEBUG as it
    // starts, before this, and nothing of ours changes the mask later.
    GLogLevelFlags alwaysFatal;
};

Outputs* outputs = nullptr;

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
    const auto& to = *static_cast<const Outputs*>(data);
    const char* domain = nullptr;
    for (gsize i = 0; i < count; ++i)
        if (std::string_view(fields[i].key) == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
    const std::unique_ptr<char, decltype(&g_free)> text(g_log_writer_format_fields(level, fields, count, FALSE),
                                                        g_free);
    // GLib never passes G_LOG_FLAG_FATAL to a writer: an error always ends the process, and so does
    // a level that G_DEBUG made fatal.
    const bool fatal = (level & (G_LOG_LEVEL_ERROR | to.alwaysFatal)) != 0;
    const bool chatter = (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) != 0 && !fatal;
    ConsoleOutput& out = chatter ? to.output : to.errors;
    out.EchoWhole(std::string(text.get()) + "\n");
    if (fatal) {
        out.Drain(LastWordsMs);
        // Errors, and fatal messages of g_log(), GLib ends itself once we return.
        if ((level & G_LOG_LEVEL_ERROR) == 0 && !FromOldApi(fields, count)) EndAsGLibDoes(level);
    } else if (!chatter) {
        out.DrainUnlessStalled(LastWordsMs);
    }
    return G_LOG_WRITER_HANDLED;
}

// g_print() and g_printerr() would write through stdio, which waits on a stalled output.
void Print(const gchar* text)
{
    outputs->output.EchoWhole(text);
    outputs->output.DrainUnlessStalled(LastWordsMs);
}

void PrintError(const gchar* text)
{
    outputs->errors.EchoWhole(text);
    outputs->errors.DrainUnlessStalled(LastWordsMs);
}

} // namespace

void SendToolkitMessagesTo(ConsoleOutput& output, ConsoleOutput& errors)
{
    // Reading the mask means setting it; error is always in it, so it comes back as it was.
    const GLogLevelFlags alwaysFatal = g_log_set_always_fatal(G_LOG_LEVEL_ERROR);
    g_log_set_always_fatal(alwaysFatal);
    // GLib keeps the writer to the very end of the process.
    outputs = new Outputs{output, errors, static_cast<GLogLevelFlags>(alwaysFatal & ~G_LOG_FLAG_RECURSION)};
    g_log_set_writer_func(WriteMessage, outputs, nullptr);
    g_set_print_handler(Print);
    g_set_printerr_handler(PrintError);
}

#include "ToolkitMessages.hpp"

#include "HoldBudget.hpp"
#include "MillisecondClock.hpp"

#include <algorithm>
#include <glib.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// A message that may be the process's last (an abort, or an exit right after it) goes out before
// the caller goes on; an output that has stalled holds it for this long at most.
constexpr int LastWordsMs = 100;
// Messages that do not end the process hold the caller, the main loop as a rule, this long at most
// in all within any second, whatever the output's speed: a burst of warnings into a slow reader must
// not freeze the window. A message on its own still gets its whole wait.
constexpr std::uint64_t HeldAtMostUs = 100000;
constexpr std::uint64_t HeldPerUs = 1000000;
// A wait may end a little after its time, and the message takes a little to hand over: so much is
// kept back for that.
constexpr std::uint64_t OverrunUs = 5000;
constexpr std::uint64_t JoinHoldsWithinUs = 1000;

struct Outputs {
    Outputs(ConsoleOutput& out, ConsoleOutput& err, GLogLevelFlags fatal) : output(out), errors(err), alwaysFatal(fatal)
    {}
    ConsoleOutput& output;
    ConsoleOutput& errors;
    // The levels G_DEBUG=fatal-warnings or fatal-criticals made fatal: GLib reads G_DEBUG as it
    // starts, before this, and nothing of ours changes the mask later.
    GLogLevelFlags alwaysFatal;
    // Held while a message waits: messages from other threads wait in turn, so that the holds the
    // budget counts never overlap.
    std::mutex waiting;
    HoldBudget held{HeldAtMostUs, HeldPerUs, JoinHoldsWithinUs};
};

Outputs* outputs = nullptr;

// Waits, within the budget, until the message handed over has gone out.
void WaitUntilOut(Outputs& to, const ConsoleOutput& out)
{
    const std::lock_guard<std::mutex> turn(to.waiting);
    const std::uint64_t from = MonotonicMicroseconds();
    const std::uint64_t left = to.held.Left(from);
    const auto limitMs =
        static_cast<int>(std::min<std::uint64_t>(LastWordsMs, (left - std::min(left, OverrunUs)) / 1000));
    if (limitMs <= 0) return;
    out.DrainUnlessStalled(limitMs);
    to.held.Held(from, MonotonicMicroseconds());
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
    const bool chatter = (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) != 0 && !fatal;
    ConsoleOutput& out = chatter ? to.output : to.errors;
    out.EchoWhole(std::string(text.get()) + "\n");
    if (fatal) {
        out.Drain(LastWordsMs);
        // Errors, and fatal messages of g_log(), GLib ends itself once we return.
        if ((level & G_LOG_LEVEL_ERROR) == 0 && !FromOldApi(fields, count)) EndAsGLibDoes(level);
    } else if (!chatter) {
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
}

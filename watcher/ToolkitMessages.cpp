#include "ToolkitMessages.hpp"

#include <glib.h>
#include <memory>
#include <string>

namespace {

struct Outputs {
    ConsoleOutput& output;
    ConsoleOutput& errors;
};

GLogWriterOutput WriteMessage(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data)
{
    const auto& outputs = *static_cast<const Outputs*>(data);
    const char* domain = nullptr;
    for (gsize i = 0; i < count; ++i)
        if (std::string_view(fields[i].key) == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
    const std::unique_ptr<char, decltype(&g_free)> text(g_log_writer_format_fields(level, fields, count, FALSE),
                                                        g_free);
    const bool chatter = (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) != 0 && (level & G_LOG_FLAG_FATAL) == 0;
    ConsoleOutput& to = chatter ? outputs.output : outputs.errors;
    to.Echo(std::string(text.get()) + "\n");
    // GLib ends the process right after a fatal message: give it a moment to go out first.
    if ((level & G_LOG_FLAG_FATAL) != 0) to.Drain(100);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

void SendToolkitMessagesTo(ConsoleOutput& output, ConsoleOutput& errors)
{
    // GLib keeps the writer to the very end of the process.
    g_log_set_writer_func(WriteMessage, new Outputs{output, errors}, nullptr);
}

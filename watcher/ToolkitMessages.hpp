#pragma once

#include "ConsoleOutput.hpp"

// GLib's and the toolkit's own messages would otherwise go through stdio, from the main loop: a
// stalled stderr (korvane 2>&1 | less, left unscrolled) would freeze the window at the first
// warning. From now on they are handed to outputs whose writer threads do the waiting, each to the
// stream GLib would have chosen: debug and info to `output`, everything else to `errors`. Debug and
// info stay off unless G_MESSAGES_DEBUG asks for them, and G_DEBUG's fatal levels end the process,
// as by default. Each message is kept or dropped whole; one that may be the process's last (an
// error, a warning, g_printerr) is waited for until it is out, but an output that
// has stalled holds the caller once, 100 ms at most, until it moves again. g_print and g_printerr
// go the same way.
void SendToolkitMessagesTo(ConsoleOutput& output, ConsoleOutput& errors);

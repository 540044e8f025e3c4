#pragma once

#include "ConsoleOutput.hpp"

#include <cstdint>

// GLib's and the toolkit's own messages would otherwise go through stdio, from the main loop: a
// stalled stderr (korvane 2>&1 | less, left unscrolled) would freeze the window at the first
// warning. From now on they are handed to outputs whose writer threads do the waiting, each to the
// stream GLib would have chosen: debug and info to `output`, everything else to `errors`. Debug and
// info stay off unless G_MESSAGES_DEBUG asks for them, and G_DEBUG's fatal levels end the process,
// as by default. Each message is kept or dropped whole; one that may be the process's last (a
// warning, g_printerr) is waited for until it is out, within a budget of its output's own (see
// MessageWait), and an output that has stalled holds the caller once until it moves again. g_print
// and g_printerr go the same way. On every end of the process that we can see (exit, a fatal
// message, the display lost), what both outputs hold goes out first, for as long as they move.
void SendToolkitMessagesTo(ConsoleOutput& output, ConsoleOutput& errors);
// Once the toolkit has opened its display: on X11, GDK tells nothing we can see of its loss.
void SayLastWordsWhenTheDisplayIsLost();
// From the close of the window on, those last words go out only until endByMs, on the millisecond
// clock: the process has a bound to keep.
void EndOutputsBy(std::uint64_t endByMs);

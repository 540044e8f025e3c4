#pragma once

#include "ConsoleOutput.hpp"

// GLib's and the toolkit's own messages would otherwise go through stdio, from the main loop: a
// stalled stderr (korvane 2>&1 | less, left unscrolled) would freeze the window at the first
// warning. From now on they are handed to outputs that never keep the caller waiting, each to the
// stream GLib would have chosen: debug and info to `output`, everything else to `errors`. Debug and
// info stay off unless G_MESSAGES_DEBUG asks for them, as by default.
void SendToolkitMessagesTo(ConsoleOutput& output, ConsoleOutput& errors);

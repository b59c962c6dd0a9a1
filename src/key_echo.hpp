#pragma once

// The echo of typed keys on the terminal that standard output shows.
//
// A terminal (POSIX) echoes each key typed on it wherever its cursor is, and
// an echoed Enter moves the cursor a line down, off a transient line drawn
// there, which then stays on the screen. While such a line is drawn the echo
// is off; the keys themselves are kept. Only the terminal's foreground
// process changes it (any other would be stopped for changing the terminal's
// settings), never for a file or pipe, and a signal that ends the updater
// meanwhile puts the echo back first. A Windows console echoes only during a
// read, so there both calls do nothing. Failures are passed over: the echo
// then stays as it is.
namespace vantrel::os {

void stop_key_echo();
void resume_key_echo();

}  // namespace vantrel::os

#pragma once

#include <cstddef>

// The echo of typed keys on the terminal that standard output shows, while a
// transient line is drawn there.
//
// A terminal (POSIX) echoes each key typed on it wherever its cursor is, and
// an echoed Enter moves the cursor a line down, off a transient line drawn
// there, which then stays on the screen. While such a line is drawn the echo
// is off; the keys themselves are kept. Only the terminal's foreground
// process touches the terminal (any other would be stopped, and the tool with
// it, for changing the terminal's settings), never for a file or pipe:
//  - a signal that ends the updater meanwhile puts the echo back first;
//  - a stop from the terminal (Ctrl+Z) puts the echo back and blanks the line
//    before the updater stops, so that the shell gets its terminal as it was;
//  - on its continuing in the foreground the echo goes off again, and the
//    line is drawn anew with the next progress;
//  - a line blanked in the background (after a stop that could not be caught,
//    SIGSTOP, and a continue there) gets its echo back once the updater is
//    continued in the foreground, as a shell's fg does.
// A Windows console echoes only during a read, so there the line is always
// drawn and nothing else happens. Failures are passed over: the echo then
// stays as it is.
namespace vantrel::os {

// Before the line is drawn `columns` wide (what it covers so far included):
// turns the echo off and tells whether the line may be drawn now, which on
// POSIX is only as the terminal's foreground process.
bool stop_key_echo(std::size_t columns);
// After the line was blanked: the echo as it was before (from the
// background: once the updater is continued in the foreground).
void resume_key_echo();
// Whether a stop took the line from the updater since this was last asked:
// blanked before the stop, or left among the shell's lines when the updater
// was continued in the background. Either way nothing of it is to be drawn
// over or blanked now.
bool line_taken_by_stop();

}  // namespace vantrel::os

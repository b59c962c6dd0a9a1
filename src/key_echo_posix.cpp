// The key echo on POSIX: the terminal's ECHO and ECHONL flags, cleared while
// a transient line is drawn, and put back at its end, by a signal that ends
// the updater meanwhile, or by a stop from the terminal; all of it as the
// terminal's foreground process only.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>

#include "key_echo.hpp"

namespace vantrel::os {
namespace {

constexpr tcflag_t echo_flags = ECHO | ECHONL;

// The signals that end a process by default and that a terminal, a launcher
// or a script's time-out sends (SIGKILL cannot be caught), then those of job
// control: the stop from the terminal (Ctrl+Z) and the continue after a stop.
constexpr std::array<int, 6> handled_signals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGCONT};

// Set from the first drawing of the line until it is blanked; read by the
// signal handlers.
volatile sig_atomic_t line_drawn = 0;
// Set while the echo is off by the updater's doing: also after the line was
// blanked, until the echo could be put back, which only the terminal's
// foreground process can do. The handlers stay until then.
volatile sig_atomic_t echo_taken = 0;
// The columns the line covers, for a stop to blank it.
volatile sig_atomic_t line_columns = 0;
volatile sig_atomic_t taken_by_stop = 0;
// Which of the echo flags were set before they were cleared.
tcflag_t echo_before = 0;
std::array<bool, handled_signals.size()> handled{};
std::array<struct sigaction, handled_signals.size()> actions_before{};

// tcgetpgrp fails for a file or pipe, and for a terminal that is not the
// updater's controlling terminal. It may be called in a signal handler, as
// may every call below.
bool in_foreground() { return ::tcgetpgrp(STDOUT_FILENO) == ::getpgrp(); }

// Sets the echo flags to `flags`, as the terminal's foreground process only.
// SIGTTOU is blocked meanwhile: a move to the background between the test
// and the change then lets the change through instead of stopping the
// updater and the tool. Only the echo flags change; whatever else the
// terminal's settings are now stays.
bool set_echo_flags(tcflag_t flags) {
  sigset_t ttou{};
  sigset_t mask_before{};
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  if (::sigprocmask(SIG_BLOCK, &ttou, &mask_before) != 0) return false;
  bool changed = false;
  termios settings{};
  if (in_foreground() && ::tcgetattr(STDOUT_FILENO, &settings) == 0) {
    settings.c_lflag = (settings.c_lflag & ~echo_flags) | flags;
    changed = ::tcsetattr(STDOUT_FILENO, TCSANOW, &settings) == 0;
  }
  (void)::sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  return changed;
}

void put_echo_back() {
  if (echo_taken && set_echo_flags(echo_before)) echo_taken = 0;
}

void take_echo_off() {
  if (line_drawn && !echo_taken && set_echo_flags(0)) echo_taken = 1;
}

// Spaces over the line and back to its start, as the console's own blanking
// does, so that the shell's lines come on a blank one.
void blank_line() {
  static constexpr std::array<char, 64> spaces = [] {
    std::array<char, 64> all{};
    all.fill(' ');
    return all;
  }();
  if (::write(STDOUT_FILENO, "\r", 1) != 1) return;
  for (sig_atomic_t left = line_columns; left > 0;) {
    const ssize_t written =
        ::write(STDOUT_FILENO, spaces.data(), std::min<std::size_t>(static_cast<std::size_t>(left), spaces.size()));
    if (written <= 0) return;
    left -= static_cast<sig_atomic_t>(written);
  }
  (void)::write(STDOUT_FILENO, "\r", 1);
}

// The echo goes back on, and the signal then ends the process by its default
// action, as it would have without this handler (and the shell sees it so).
// In the background the terminal is the shell's, and is left alone.
void put_echo_back_and_end(int number) {
  put_echo_back();
  ::signal(number, SIG_DFL);
  ::raise(number);  // delivered as soon as the handler returns
}

// After a stop, in the foreground: the echo off while the line is drawn, and
// back where the line is gone (a stop from outside, SIGSTOP, leaves the echo
// as it was, and the updater may have blanked the line in the background,
// where it could not put the echo back).
void settle_echo() {
  if (line_drawn) {
    take_echo_off();
  } else {
    put_echo_back();
  }
}

// Ctrl+Z: the terminal as the shell had it, then the stop itself by its
// default action. Once continued, in the foreground, the echo is settled.
void put_echo_back_and_stop(int number) {
  const int saved_errno = errno;
  if (in_foreground()) {
    put_echo_back();
    if (line_drawn) {
      blank_line();
      taken_by_stop = 1;
    }
  }
  struct sigaction ours {};
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  (void)::sigaction(number, &stop, &ours);
  sigset_t this_signal{};
  sigemptyset(&this_signal);
  sigaddset(&this_signal, number);
  (void)::raise(number);  // held until it is unblocked here
  (void)::sigprocmask(SIG_UNBLOCK, &this_signal, nullptr);
  // Continued.
  (void)::sigaction(number, &ours, nullptr);
  settle_echo();
  errno = saved_errno;
}

// A continue after any stop, one that could not be caught (SIGSTOP) too. In
// the background the shell has written its lines after the line meanwhile
// (a SIGSTOP leaves the line drawn), and the cursor is no longer on it.
void settle_echo_on_continue(int) {
  const int saved_errno = errno;
  if (line_drawn && !in_foreground()) taken_by_stop = 1;
  settle_echo();
  errno = saved_errno;
}

// Handles those of the signals that are at their default action; an ignored
// one stays ignored. Signals handled already stay as they are.
void handle_signals() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int number : handled_signals) sigaddset(&action.sa_mask, number);
  for (std::size_t i = 0; i < handled_signals.size(); ++i) {
    const int number = handled_signals[i];
    if (handled[i]) continue;
    action.sa_handler = number == SIGTSTP   ? put_echo_back_and_stop
                        : number == SIGCONT ? settle_echo_on_continue
                                            : put_echo_back_and_end;
    // A stop interrupts nothing that the updater would have to make again.
    action.sa_flags = number == SIGTSTP || number == SIGCONT ? SA_RESTART : 0;
    if (::sigaction(number, nullptr, &actions_before[i]) != 0) continue;
    if (actions_before[i].sa_handler != SIG_DFL) continue;
    handled[i] = ::sigaction(number, &action, nullptr) == 0;
  }
}

void restore_signals() {
  for (std::size_t i = 0; i < handled_signals.size(); ++i) {
    if (handled[i]) (void)::sigaction(handled_signals[i], &actions_before[i], nullptr);
    handled[i] = false;
  }
}

}  // namespace

bool stop_key_echo(std::size_t columns) {
  line_columns = static_cast<sig_atomic_t>(std::min<std::size_t>(columns, INT_MAX));
  if (!in_foreground()) return false;
  if (!line_drawn) {
    // An echo still taken from an earlier line is not the owner's setting.
    if (!echo_taken) {
      termios settings{};
      if (::tcgetattr(STDOUT_FILENO, &settings) != 0) return true;
      echo_before = settings.c_lflag & echo_flags;
    }
    handle_signals();
    line_drawn = 1;
  }
  // Also after a stop that the updater continued from in the background and
  // a shell's fg, which sends no continue to a running job.
  take_echo_off();
  return true;
}

void resume_key_echo() {
  // The terminal first: a signal in between then finds it as it was.
  put_echo_back();
  line_drawn = 0;
  // In the background the echo stays taken, and the handlers with it: the
  // continue that brings the updater back to the foreground (a shell's fg,
  // after the read or the discard of typed keys stopped it) puts it back, or
  // the next call here does.
  if (!echo_taken) restore_signals();
}

bool line_taken_by_stop() {
  const bool taken = taken_by_stop != 0;
  taken_by_stop = 0;
  return taken;
}

}  // namespace vantrel::os

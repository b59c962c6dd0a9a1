// The key echo on POSIX: the terminal's ECHO and ECHONL flags, cleared while
// a transient line is drawn, and put back at its end or by a signal that ends
// the updater meanwhile.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstddef>

#include "key_echo.hpp"

namespace vantrel::os {
namespace {

constexpr tcflag_t echo_flags = ECHO | ECHONL;

// The signals that end a process by default and that a terminal, a launcher
// or a script's time-out sends (SIGKILL cannot be caught).
constexpr std::array<int, 4> ending_signals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Set while the echo is off; read by the signal handler.
volatile sig_atomic_t echo_is_off = 0;
// Which of the echo flags were set before they were cleared.
tcflag_t echo_before = 0;
std::array<bool, ending_signals.size()> handled{};
std::array<struct sigaction, ending_signals.size()> actions_before{};

// Only the echo flags go back; whatever else the terminal's settings are now
// stays. tcgetattr and tcsetattr may be called in a signal handler.
void put_echo_back() {
  termios settings{};
  if (::tcgetattr(STDOUT_FILENO, &settings) != 0) return;
  settings.c_lflag = (settings.c_lflag & ~echo_flags) | echo_before;
  (void)::tcsetattr(STDOUT_FILENO, TCSANOW, &settings);
}

// The echo goes back on, and the signal then ends the process by its default
// action, as it would have without this handler (and the shell sees it so).
void put_echo_back_and_end(int number) {
  if (echo_is_off) put_echo_back();
  ::signal(number, SIG_DFL);
  ::raise(number);  // delivered as soon as the handler returns
}

// Handles those of the ending signals that are at their default action; an
// ignored one stays ignored.
void handle_ending_signals() {
  struct sigaction action {};
  action.sa_handler = put_echo_back_and_end;
  sigemptyset(&action.sa_mask);
  for (int number : ending_signals) sigaddset(&action.sa_mask, number);
  for (std::size_t i = 0; i < ending_signals.size(); ++i) {
    if (::sigaction(ending_signals[i], nullptr, &actions_before[i]) != 0) continue;
    if (actions_before[i].sa_handler != SIG_DFL) continue;
    handled[i] = ::sigaction(ending_signals[i], &action, nullptr) == 0;
  }
}

void restore_ending_signals() {
  for (std::size_t i = 0; i < ending_signals.size(); ++i) {
    if (handled[i]) (void)::sigaction(ending_signals[i], &actions_before[i], nullptr);
    handled[i] = false;
  }
}

}  // namespace

void stop_key_echo() {
  if (echo_is_off) return;
  // tcgetpgrp fails for a file or pipe, and for a terminal that is not the
  // updater's controlling terminal.
  if (::tcgetpgrp(STDOUT_FILENO) != ::getpgrp()) return;
  termios settings{};
  if (::tcgetattr(STDOUT_FILENO, &settings) != 0) return;
  echo_before = settings.c_lflag & echo_flags;
  handle_ending_signals();
  echo_is_off = 1;
  settings.c_lflag &= ~echo_flags;
  if (::tcsetattr(STDOUT_FILENO, TCSANOW, &settings) != 0) {
    echo_is_off = 0;
    restore_ending_signals();
  }
}

void resume_key_echo() {
  if (!echo_is_off) return;
  // The terminal first: a signal in between then finds it as it was.
  put_echo_back();
  echo_is_off = 0;
  restore_ending_signals();
}

}  // namespace vantrel::os

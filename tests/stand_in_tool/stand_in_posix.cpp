// The stand-in tool's system calls on POSIX.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "stand_in.hpp"

namespace standin::os {

// write(2) may take only part of the bytes, so each pass drops what was taken: with 10 bytes and 4
// written, the next call gets the remaining 6.
bool write_all(int stream, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(stream, bytes.data(), bytes.size());
    if (written < 0) {
      // A signal that arrives before any byte is written is no failure; the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool read_all_input(std::string& bytes, std::uint32_t& error) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = static_cast<std::uint32_t>(errno);
      return false;
    }
    if (got == 0) return true;
    // Appending keeps what the caller's string already held, and pieces read before a later
    // failure stay in it.
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string own_path() {
  std::string path(PATH_MAX, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no terminator, so the returned length cuts the string; a failed call gives an
  // empty path.
  path.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return path;
}

std::string raw_command_line() { return {}; }

bool start_grandchild(const std::string&) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  // The child never gets past this call, which does not return; only the parent reports success,
  // without waiting for the child.
  if (child == 0) grandchild_main();
  return true;
}

void record_system_facts(const std::string& record) {
  for (const auto& [number, name] :
       {std::pair{SIGPIPE, "sigpipe"}, std::pair{SIGCHLD, "sigchld"}, std::pair{SIGXFSZ, "sigxfsz"}}) {
    // With a null new action, sigaction only asks and leaves the signal's action unchanged.
    struct sigaction action {};
    ::sigaction(number, nullptr, &action);
    std::ofstream(record + "/" + name) << (action.sa_handler == SIG_IGN ? "ignored" : "default");
  }
  std::string lines;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) {
      const std::string name = entry->d_name;
      // The dot entries must be ruled out first, since std::stoi throws on them. The descriptor of
      // this directory stream is left out because only the listing itself opened it.
      if (name == "." || name == ".." || std::stoi(name) == ::dirfd(fds)) continue;
      lines += name + "\n";
    }
    ::closedir(fds);
  }
  // Opened only after the walk, so that this file's own descriptor is not in the list.
  std::ofstream(record + "/fds") << lines;
  std::string modes;
  for (std::string_view name : {std::string_view("firmware.bin"), tool_file_name(), library_file_name()}) {
    struct stat attributes {};
    if (::lstat(std::string(name).c_str(), &attributes) != 0) continue;
    char octal[8];
    // The mask drops the file type: 0100600 becomes 0600, written as "600". to_chars writes no
    // terminator, hence the end pointer.
    const auto end = std::to_chars(std::begin(octal), std::end(octal), attributes.st_mode & 07777, 8).ptr;
    modes += std::string(name) + " " + std::string(std::begin(octal), end) + "\n";
  }
  std::ofstream(record + "/modes") << modes;
}

void sleep_ms(unsigned milliseconds) {
  // 1500 ms becomes 1 s and 500000000 ns; nanoseconds must stay below one second.
  timespec rest{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in rest, so the next pass sleeps only that.
  while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

// _exit runs no exit handlers and flushes no stdio buffers. Only the low 8 bits are kept, so 256
// ends as 0.
void exit_with(std::uint32_t code) { ::_exit(static_cast<int>(code & 0xff)); }

std::string_view tool_file_name() { return "dfu-util"; }
std::string_view library_file_name() { return "libusb-1.0.so.0"; }

}  // namespace standin::os

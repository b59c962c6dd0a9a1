// Standard streams on POSIX: plain read(2) and write(2) on descriptors 0, 1, 2.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "console_io.hpp"
#include "system_error.hpp"

namespace vantrel::os {

std::expected<std::size_t, Error> write_some(Channel channel, std::string_view bytes) {
  const int fd = channel == Channel::output ? STDOUT_FILENO : STDERR_FILENO;
  const ssize_t written = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), SSIZE_MAX));
  if (written < 0) {
    // A closed descriptor is the POSIX form of a stream that does not exist.
    if (errno == EBADF) return bytes.size();
    return std::unexpected(system_error(errno));
  }
  return static_cast<std::size_t>(written);
}

bool writes_to_console(Channel channel) {
  return ::isatty(channel == Channel::output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

std::size_t console_width(Channel channel) {
  winsize size{};
  if (::ioctl(channel == Channel::output ? STDOUT_FILENO : STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::expected<std::size_t, Error> read_some(std::span<char> buffer) {
  const ssize_t got = ::read(STDIN_FILENO, buffer.data(), std::min<std::size_t>(buffer.size(), SSIZE_MAX));
  if (got < 0) {
    if (errno == EBADF || errno == EPIPE) return 0;
    return std::unexpected(system_error(errno));
  }
  return static_cast<std::size_t>(got);
}

std::expected<bool, Error> discard_console_input() {
  if (::isatty(STDIN_FILENO) == 0) return false;
  if (::tcflush(STDIN_FILENO, TCIFLUSH) != 0) return std::unexpected(system_error(errno));
  return true;
}

}  // namespace vantrel::os

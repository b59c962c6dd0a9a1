// Payload files on POSIX systems. Relative names resolve against the working
// directory by themselves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "files.hpp"
#include "system_error.hpp"

namespace vantrel::os {

File::~File() {
  if (native_ != invalid) ::close(static_cast<int>(native_));
}

std::expected<File, Error> create_for_writing(std::string_view relative_name, FileUse use) {
  const std::string name(relative_name);
  // Whatever lies at the name goes first, and the payload is a new file: an
  // open would write through a symbolic link or into a file that has other
  // hard links, block on a FIFO until a writer comes, and keep the mode of a
  // leftover file. O_EXCL with O_NOFOLLOW fails instead of following anything
  // that appears at the name in between.
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_error(errno));
  // No other user may change a payload between its writing and the tool's
  // start (their image would be flashed, their program run as the owner).
  const mode_t mode = use == FileUse::program ? S_IRWXU : S_IRUSR | S_IWUSR;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(system_error(errno));
  File file(fd);
  // The umask can only take bits away from the mode given at creation, but
  // it can take the owner's too.
  if (::fchmod(fd, mode) != 0) return std::unexpected(system_error(errno));
  return file;
}

std::expected<std::size_t, Error> write_some(File& file, std::span<const std::byte> bytes) {
  const ssize_t written =
      ::write(static_cast<int>(file.native()), bytes.data(), std::min<std::size_t>(bytes.size(), SSIZE_MAX));
  if (written < 0) return std::unexpected(system_error(errno));
  return static_cast<std::size_t>(written);
}

// rename(2) replaces the name's entry, whatever it is (a symbolic link is not
// followed, a file with other hard links keeps them), and only a folder stops it.
std::expected<void, Error> replace_file(std::string_view from, std::string_view to) {
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) return std::unexpected(system_error(errno));
  return {};
}

std::expected<void, Error> delete_file(std::string_view relative_name) {
  const std::string name(relative_name);
  if (::unlink(name.c_str()) != 0) return std::unexpected(system_error(errno));
  return {};
}

}  // namespace vantrel::os

// Payload files on POSIX systems. Relative names resolve against the working
// directory by themselves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "files.hpp"
#include "system_error.hpp"

namespace vantrel::os {
namespace {

// No other user may change a payload between its writing and the tool's start
// (their image would be flashed, their program run as the owner).
mode_t mode_for(FileUse use) { return use == FileUse::program ? S_IRWXU : S_IRUSR | S_IWUSR; }

std::unexpected<Error> last_error() { return std::unexpected(system_error(errno)); }

// The folder that holds `name`, for the unnamed file that becomes it.
std::string folder_of(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(name.substr(0, std::max<std::size_t>(slash, 1)));
}

// The umask can only take bits away from the mode given at creation, but it
// can take the owner's too.
std::expected<File, Error> with_mode(File file, FileUse use) {
  if (::fchmod(static_cast<int>(file.native()), mode_for(use)) != 0) return last_error();
  return file;
}

}  // namespace

File::~File() {
  if (native_ != invalid) ::close(static_cast<int>(native_));
}

std::expected<File, Error> create_unnamed(std::string_view relative_name, FileUse use) {
  const std::string folder = folder_of(relative_name);
  // The file has no name until linkat gives it one, so a run ended at any
  // moment leaves nothing, and no other process can open it meanwhile. A file
  // system without O_TMPFILE (or an older kernel, which reads the flag as
  // O_DIRECTORY) refuses with EOPNOTSUPP, EISDIR or EINVAL.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode_for(use));
  if (fd < 0) return last_error();
  return with_mode(File(fd), use);
}

std::expected<void, Error> put_in_place(File& file, std::string_view relative_name) {
  const std::string name(relative_name);
  // The descriptor's entry in /proc links the file itself (AT_EMPTY_PATH would
  // need a capability the owner lacks).
  const std::string self = "/proc/self/fd/" + std::to_string(file.native());
  // linkat never replaces an entry: whatever lies at the name (a leftover, a
  // link, a FIFO) is removed first and is never followed. Another run may link
  // its own whole file there in between; then that one goes, for a few tries.
  for (int attempt = 0;; ++attempt) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    if (errno != EEXIST || attempt == 2) return last_error();
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) return last_error();
  }
}

std::expected<File, Error> open_in_place(std::string_view relative_name, FileUse use) {
  const std::string name(relative_name);
  // Whatever lies at the name goes first, and the payload is a new file: an
  // open would write through a symbolic link or into a file that has other
  // hard links, block on a FIFO until a writer comes, and keep the mode of a
  // leftover file. O_EXCL with O_NOFOLLOW fails instead of following anything
  // that appears at the name in between.
  if (::unlink(name.c_str()) == 0 || errno == ENOENT) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_for(use));
    if (fd < 0) return last_error();
    return with_mode(File(fd), use);
  }
  // An entry that cannot be removed (an append-only folder, a sticky one, a
  // folder at the name, a read-only medium) is written into only if it is a
  // plain file with no other name, reached through no link; the open neither
  // follows a symbolic link nor waits for a FIFO's reader.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode_for(use));
  if (fd < 0) return last_error();
  File file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return last_error();
  if (!S_ISREG(status.st_mode)) return std::unexpected(system_error(EINVAL));
  if (status.st_nlink != 1) return std::unexpected(system_error(EMLINK));
  auto owned = with_mode(std::move(file), use);
  if (!owned) return owned;
  if (::ftruncate(fd, 0) != 0) return last_error();
  return owned;
}

std::expected<std::size_t, Error> write_some(File& file, std::span<const std::byte> bytes) {
  const ssize_t written =
      ::write(static_cast<int>(file.native()), bytes.data(), std::min<std::size_t>(bytes.size(), SSIZE_MAX));
  if (written < 0) return last_error();
  return static_cast<std::size_t>(written);
}

std::expected<void, Error> delete_file(std::string_view relative_name) {
  const std::string name(relative_name);
  if (::unlink(name.c_str()) != 0) return last_error();
  return {};
}

}  // namespace vantrel::os

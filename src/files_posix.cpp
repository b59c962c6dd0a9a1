// Payload files on POSIX systems. Relative names resolve against the working
// directory by themselves.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "files.hpp"
#include "process.hpp"

namespace vantrel::os {

File::~File() {
  if (native_ != invalid) ::close(static_cast<int>(native_));
}

std::expected<File, Error> create_for_writing(std::string_view relative_name) {
  const std::string name(relative_name);
  // The tool has to be runnable once written; the umask trims the rest.
  const mode_t mode = relative_name == flash_tool_file_name() ? 0777 : 0666;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(Error::system(errno));
  return File(fd);
}

std::expected<std::size_t, Error> write_some(File& file, std::span<const std::byte> bytes) {
  const ssize_t written =
      ::write(static_cast<int>(file.native()), bytes.data(), std::min<std::size_t>(bytes.size(), SSIZE_MAX));
  if (written < 0) return std::unexpected(Error::system(errno));
  return static_cast<std::size_t>(written);
}

std::expected<void, Error> delete_file(std::string_view relative_name) {
  const std::string name(relative_name);
  if (::unlink(name.c_str()) != 0) return std::unexpected(Error::system(errno));
  return {};
}

}  // namespace vantrel::os

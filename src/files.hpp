#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "error.hpp"

// Files in the working directory, as the operating system offers them.
namespace vantrel::os {

// Owns one open file and closes it when it goes.
class File {
 public:
  explicit File(std::intptr_t native) noexcept : native_(native) {}
  File(File&& other) noexcept : native_(other.native_) { other.native_ = invalid; }
  File& operator=(File&&) = delete;
  ~File();

  std::intptr_t native() const { return native_; }

  static constexpr std::intptr_t invalid = -1;

 private:
  std::intptr_t native_;
};

// What a payload file is for. On POSIX it sets the file's mode: data is
// readable and writable by its owner alone (0600), a program runnable by its
// owner alone (0700), whatever the umask. Windows gives a new file the default
// security of its folder either way.
enum class FileUse { data, program };

// Creates the file for writing only, shared with everyone. On Windows an
// existing file is cut to zero length; on POSIX whatever lies at the name is
// removed and a new file made in its place.
std::expected<File, Error> create_for_writing(std::string_view relative_name, FileUse use);

// One write call with all of `bytes` (or as many as one call can take).
std::expected<std::size_t, Error> write_some(File& file, std::span<const std::byte> bytes);

std::expected<void, Error> delete_file(std::string_view relative_name);

// Puts the file `from` in the place of `to` in one step, replacing a file
// there: the name `to` shows either the old file or the whole new one. Fails
// for a folder at `to`, and on Windows for a read-only file there.
std::expected<void, Error> replace_file(std::string_view from, std::string_view to);

}  // namespace vantrel::os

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

// A new file of this run's own, beside `relative_name`, that nobody else can
// open or reach by a name and that vanishes with the process unless
// put_in_place gives it the name: on Linux a file with no name at all, on
// Windows one under a random name, marked for deletion from its creation on.
std::expected<File, Error> create_unnamed(std::string_view relative_name, FileUse use);

// Gives a file from create_unnamed the name `relative_name` in one step,
// replacing the entry there (a leftover, or a link, which is not followed);
// the name shows the old entry or the whole new file, never a part of it.
// Fails for a folder at the name, for an entry that cannot be removed (an
// append-only folder, a file held open) and, on Windows, for a read-only,
// hidden or system file there, which writing at the name leaves as it is too.
std::expected<void, Error> put_in_place(File& file, std::string_view relative_name);

// Opens the file at `relative_name` for writing in place, cut to zero length,
// for when no second copy can be made or put in place: a missing file is
// created new; an existing one is written only if it is a plain file with no
// other name, reached through no link.
std::expected<File, Error> open_in_place(std::string_view relative_name, FileUse use);

// One write call with all of `bytes` (or as many as one call can take).
std::expected<std::size_t, Error> write_some(File& file, std::span<const std::byte> bytes);

std::expected<void, Error> delete_file(std::string_view relative_name);

}  // namespace vantrel::os

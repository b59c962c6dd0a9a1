// Payload files on Windows: names made absolute against the working directory
// and handed to the system in extended-length form.
#include <windows.h>

#include <string>

#include "files.hpp"
#include "path_forms.hpp"
#include "system_error.hpp"
#include "windows_text.hpp"

namespace vantrel::os {
namespace {

Error last_error() { return system_error(static_cast<std::int32_t>(GetLastError())); }

std::expected<std::wstring, Error> resolve(std::string_view relative_name) {
  auto wide = utf8_to_utf16(relative_name);
  if (!wide) return std::unexpected(system_error(ERROR_INVALID_NAME));
  // The first call tells the size, the second fills; the working directory may
  // change in between, so try again while the answer keeps growing.
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return std::unexpected(last_error());
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  const std::u16string extended =
      extended_length_form(std::u16string_view(reinterpret_cast<const char16_t*>(full.data()), full.size()));
  return std::wstring(reinterpret_cast<const wchar_t*>(extended.data()), extended.size());
}

}  // namespace

File::~File() {
  if (native_ != invalid) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

std::expected<File, Error> create_for_writing(std::string_view relative_name, FileUse) {
  auto path = resolve(relative_name);
  if (!path) return std::unexpected(std::move(path.error()));
  HANDLE handle = CreateFileW(path->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return File(reinterpret_cast<std::intptr_t>(handle));
}

std::expected<std::size_t, Error> write_some(File& file, std::span<const std::byte> bytes) {
  DWORD written = 0;
  const DWORD count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
  if (!WriteFile(reinterpret_cast<HANDLE>(file.native()), bytes.data(), count, &written, nullptr)) {
    return std::unexpected(last_error());
  }
  return written;
}

std::expected<void, Error> replace_file(std::string_view from, std::string_view to) {
  auto source = resolve(from);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = resolve(to);
  if (!target) return std::unexpected(std::move(target.error()));
  // A leftover that the owner or the system marked read-only, hidden or
  // system stays as it is, as CreateFileW with CREATE_ALWAYS leaves it
  // (Wine's MoveFileExW would replace a read-only one).
  const DWORD attributes = GetFileAttributesW(target->c_str());
  constexpr DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      (attributes & kept) != 0) {
    return std::unexpected(system_error(ERROR_ACCESS_DENIED));
  }
  if (!MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING)) return std::unexpected(last_error());
  return {};
}

std::expected<void, Error> delete_file(std::string_view relative_name) {
  auto path = resolve(relative_name);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!DeleteFileW(path->c_str())) return std::unexpected(last_error());
  return {};
}

}  // namespace vantrel::os

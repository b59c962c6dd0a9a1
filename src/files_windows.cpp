// Payload files on Windows: names made absolute against the working directory
// and handed to the system in extended-length form.
#include <windows.h>
// After windows.h, which they need.
#include <ntsecapi.h>
#include <winternl.h>

#include <string>

#include "files.hpp"
#include "path_forms.hpp"
#include "system_error.hpp"
#include "windows_text.hpp"

namespace vantrel::os {
namespace {

Error last_error() { return system_error(static_cast<std::int32_t>(GetLastError())); }

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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

// A name that no other run can have, whatever the process numbers: 128 bits
// from the system's random generator.
std::expected<std::wstring, Error> random_suffix() {
  unsigned char bits[16];
  if (!RtlGenRandom(bits, sizeof bits)) return std::unexpected(system_error(ERROR_GEN_FAILURE));
  std::wstring suffix;
  for (const unsigned char bit : bits) {
    suffix += L"0123456789abcdef"[bit >> 4];
    suffix += L"0123456789abcdef"[bit & 15];
  }
  return suffix;
}

// Files that CreateFileW with CREATE_ALWAYS refuses to replace (error 5)
// unless the caller names the same attributes; Wine does not refuse them.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The handle's file as its volume names it, for comparing two handles' paths.
std::expected<std::wstring, Error> volume_path(HANDLE handle) {
  std::wstring buffer(sizeof(FILE_NAME_INFO) / sizeof(wchar_t) + MAX_PATH, L'\0');
  for (;;) {
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
    const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (GetFileInformationByHandleEx(handle, FileNameInfo, info, size)) {
      return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
    }
    if (GetLastError() != ERROR_MORE_DATA) return std::unexpected(last_error());
    buffer.resize(buffer.size() * 2);
  }
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Whether the open handle is the entry `file_name` of the folder `folder` and
// not a file that a link there leads to. Windows opens a link itself here (it
// shows as a reparse point); Wine follows a Unix symbolic link whatever the
// flags, and then names the file it leads to.
std::expected<bool, Error> is_entry_of(HANDLE handle, const std::wstring& folder, std::wstring_view file_name) {
  HANDLE folder_handle = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder_handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  const File folder_file(reinterpret_cast<std::intptr_t>(folder_handle));
  auto folder_path = volume_path(folder_handle);
  if (!folder_path) return std::unexpected(std::move(folder_path.error()));
  auto file_path = volume_path(handle);
  if (!file_path) return std::unexpected(std::move(file_path.error()));
  std::wstring expected = *folder_path;
  if (expected.empty() || expected.back() != L'\\') expected += L'\\';
  expected += file_name;
  return same_name(*file_path, expected);
}

}  // namespace

File::~File() {
  if (native_ != invalid) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

std::expected<File, Error> create_unnamed(std::string_view relative_name, FileUse) {
  auto path = resolve(relative_name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto suffix = random_suffix();
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  *path += L'.';
  *path += *suffix;
  *path += L".part";
  // CREATE_NEW never opens or replaces anything that lies at the name, and
  // with FILE_FLAG_OPEN_REPARSE_POINT a link there is no way through. Deleted
  // with its handle from its creation on, the file leaves nothing however the
  // process ends (TerminateProcess, the console window closed): only the name
  // that put_in_place adds outlives the handle.
  HANDLE handle = CreateFileW(path->c_str(), GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                              FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return File(reinterpret_cast<std::intptr_t>(handle));
}

std::expected<void, Error> put_in_place(File& file, std::string_view relative_name) {
  auto target = resolve(relative_name);
  if (!target) return std::unexpected(std::move(target.error()));
  // A leftover that the owner or the system marked read-only, hidden or
  // system stays as it is, as writing at its name leaves it (Wine would
  // replace a read-only one).
  const DWORD attributes = GetFileAttributesW(target->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      (attributes & kept_attributes) != 0) {
    return std::unexpected(system_error(ERROR_ACCESS_DENIED));
  }
  // The link takes a path in the system's own form: \??\ where the
  // extended-length form has \\?\.
  std::wstring system_form = *target;
  system_form[1] = L'?';
  system_form[2] = L'?';
  const std::size_t name_bytes = system_form.size() * sizeof(wchar_t);
  std::string buffer(sizeof(FILE_LINK_INFORMATION) + name_bytes, '\0');
  auto* link = reinterpret_cast<FILE_LINK_INFORMATION*>(buffer.data());
  link->ReplaceIfExists = TRUE;
  link->RootDirectory = nullptr;
  link->FileNameLength = static_cast<ULONG>(name_bytes);
  system_form.copy(link->FileName, system_form.size());
  // A second name for the open file, made by its handle: the entry at the
  // target is replaced, not followed, and the temporary name goes when the
  // handle is closed. A file system without hard links (FAT) refuses.
  IO_STATUS_BLOCK status_block{};
  const NTSTATUS status = NtSetInformationFile(handle_of(file), &status_block, link, static_cast<ULONG>(buffer.size()),
                                               FileLinkInformation);
  if (status < 0) return std::unexpected(system_error(static_cast<std::int32_t>(RtlNtStatusToDosError(status))));
  return {};
}

std::expected<File, Error> open_in_place(std::string_view relative_name, FileUse) {
  auto path = resolve(relative_name);
  if (!path) return std::unexpected(std::move(path.error()));
  // As CreateFileW with CREATE_ALWAYS would write, but never through a link
  // or into a file with a second name: the existing file is opened as it is,
  // looked at, and only then cut; OPEN_ALWAYS would create a file wherever a
  // dangling link points.
  HANDLE handle = CreateFileW(path->c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
    handle = CreateFileW(path->c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return File(reinterpret_cast<std::intptr_t>(handle));
  }
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  File file(reinterpret_cast<std::intptr_t>(handle));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) return std::unexpected(last_error());
  if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | kept_attributes)) != 0 ||
      information.nNumberOfLinks != 1) {
    return std::unexpected(system_error(ERROR_ACCESS_DENIED));
  }
  const std::size_t slash = path->rfind(L'\\');
  auto entry = is_entry_of(handle, path->substr(0, slash + 1), std::wstring_view(*path).substr(slash + 1));
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return std::unexpected(system_error(ERROR_ACCESS_DENIED));
  if (!SetEndOfFile(handle)) return std::unexpected(last_error());
  return file;
}

std::expected<std::size_t, Error> write_some(File& file, std::span<const std::byte> bytes) {
  DWORD written = 0;
  const DWORD count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
  if (!WriteFile(handle_of(file), bytes.data(), count, &written, nullptr)) return std::unexpected(last_error());
  return written;
}

std::expected<void, Error> delete_file(std::string_view relative_name) {
  auto path = resolve(relative_name);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!DeleteFileW(path->c_str())) return std::unexpected(last_error());
  return {};
}

}  // namespace vantrel::os

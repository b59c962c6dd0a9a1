// The flash tool launch on Windows: lookup in the updater's own directory, the
// system directory, the Windows directory and PATH; CreateProcessW with the
// three standard handles; both pipes drained together with overlapped reads,
// then the wait for the process and its exit code.
//
// The pipes are named pipes because anonymous ones cannot do overlapped I/O.
// Only the child's ends are inheritable, and the updater closes its copies of
// them right after the start: a pipe reports its end only when every writer
// handle is gone, including one that would stay in the updater.
#include <windows.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "flash_tool.hpp"
#include "flash_tool_launch.hpp"
#include "search_list.hpp"
#include "system_error.hpp"
#include "windows_text.hpp"

namespace vantrel {
namespace {

using os::capture_failure;
using os::launch_error;
using os::LaunchFailure;

// Each read goes through a buffer of this size, and each pipe holds as much.
constexpr DWORD read_size = 64 * 1024;

Error last_error() { return os::system_error(static_cast<std::int32_t>(GetLastError())); }

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// The file names are ASCII, so that each byte is one unit.
std::u16string widen_ascii(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Owns one kernel handle and closes it on every way out. Failed calls give
// either NULL or INVALID_HANDLE_VALUE; both are held as "none".
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) noexcept : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() noexcept {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// For the Get...W calls that return the length without the terminator when
// the text fits, and the size needed with it when it does not; 0 is failure.
template <class Call>
std::optional<std::u16string> fetch_text(Call call) {
  std::u16string text(MAX_PATH, u'\0');
  for (;;) {
    const DWORD length = call(reinterpret_cast<wchar_t*>(text.data()), static_cast<DWORD>(text.size()));
    if (length == 0) return std::nullopt;
    if (length < text.size()) {
      text.resize(length);
      return text;
    }
    text.resize(length);
  }
}

std::optional<std::u16string> own_directory() {
  // GetModuleFileNameW cuts the path to fit and says so only through the error code.
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(path.data()), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto separator = path.find_last_of(u"\\/");
  if (separator == std::u16string::npos) return std::nullopt;
  path.resize(separator);
  return path;
}

std::optional<std::u16string> find_executable() {
  const std::array<std::optional<std::u16string>, 3> fixed = {
      own_directory(),
      fetch_text([](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); }),
      fetch_text([](wchar_t* buffer, DWORD size) { return GetWindowsDirectoryW(buffer, size); }),
  };
  const auto path_value =
      fetch_text([](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(L"PATH", buffer, size); });
  const std::u16string file_name = widen_ascii(os::flash_tool_file_name());
  for (const std::u16string& candidate : search_candidates(fixed, path_value, file_name, windows_search_style)) {
    // A relative candidate (from a relative PATH entry) resolves against the
    // working directory here; the working directory is not searched as such.
    const auto full = fetch_text(
        [&](wchar_t* buffer, DWORD size) { return GetFullPathNameW(wide(candidate), size, buffer, nullptr); });
    if (!full) continue;
    // Any entry of that name counts, a directory too; its start then fails.
    if (GetFileAttributesW(wide(*full)) != INVALID_FILE_ATTRIBUTES) return full;
  }
  return std::nullopt;
}

// CreateProcessW takes no program path of MAX_PATH characters or more (it
// says "file not found" for one), and the loader looks for the library beside
// the tool by a path longer still. Such a path is the system's path-length
// error, so that the report says what is wrong.
std::expected<void, Error> paths_within_limit(const std::u16string& tool) {
  const std::size_t folder = tool.find_last_of(u"\\/") + 1;
  if (std::max(tool.size(), folder + os::usb_library_file_name().size()) >= MAX_PATH) {
    return std::unexpected(os::system_error(ERROR_FILENAME_EXCED_RANGE));
  }
  return {};
}

struct Pipe {
  Handle read_end;   // the updater's, overlapped, not inherited
  Handle write_end;  // the child's, inheritable
};

std::expected<Pipe, Error> make_pipe(SECURITY_ATTRIBUTES& inheritable) {
  static unsigned serial = 0;
  // std::to_string, widened: std::to_wstring would link the C library's printf.
  const std::string ascii_name =
      "\\\\.\\pipe\\vantrel-flash-tool-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++);
  const std::wstring name(ascii_name.begin(), ascii_name.end());
  // FILE_FLAG_FIRST_PIPE_INSTANCE: a pipe of that name made by someone else
  // makes this fail instead of handing the tool's output to them.
  Handle read_end(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, read_size, 0, nullptr));
  if (!read_end) return std::unexpected(last_error());
  Handle write_end(
      CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end) return std::unexpected(last_error());
  return Pipe{std::move(read_end), std::move(write_end)};
}

bool is_end_of_stream(DWORD code) { return code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF; }

// One pipe being drained into one buffer, with at most one read outstanding,
// telling the observer (if any) of each piece taken.
// A read still outstanding when it goes is cancelled and waited for, so that
// the system never writes into memory that has been given back.
class Stream {
 public:
  Stream(HANDLE pipe, std::string& sink, const OutputObserver* observer)
      : pipe_(pipe), sink_(sink), observer_(observer) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (reading_ && CancelIo(pipe_)) {
      DWORD got = 0;
      (void)GetOverlappedResult(pipe_, &overlapped_, &got, TRUE);
    }
  }

  // A manual-reset event for the reads, made before the tool starts.
  std::expected<void, Error> make_event() {
    event_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_) return std::unexpected(last_error());
    return {};
  }

  bool reading() const { return reading_; }
  HANDLE event() const { return event_.get(); }

  std::expected<void, LaunchFailure> start_read() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    // Done at once or pending, the event is set when the bytes are there and
    // GetOverlappedResult tells how many.
    if (ReadFile(pipe_, buffer_.data(), read_size, nullptr, &overlapped_) || GetLastError() == ERROR_IO_PENDING) {
      reading_ = true;
      return {};
    }
    const DWORD code = GetLastError();
    if (is_end_of_stream(code)) return {};
    return capture_failure(os::system_error(static_cast<std::int32_t>(code)));
  }

  // After the event is set: takes the bytes and starts the next read.
  std::expected<void, LaunchFailure> finish_read() {
    DWORD got = 0;
    if (!GetOverlappedResult(pipe_, &overlapped_, &got, FALSE)) {
      const DWORD code = GetLastError();
      if (code == ERROR_IO_INCOMPLETE) return capture_failure(os::system_error(static_cast<std::int32_t>(code)));
      reading_ = false;
      if (is_end_of_stream(code)) return {};
      return capture_failure(os::system_error(static_cast<std::int32_t>(code)));
    }
    reading_ = false;
    if (got == 0) return {};
    const std::string_view piece(buffer_.data(), got);
    os::append_captured(sink_, piece);
    if (observer_ != nullptr && *observer_) (*observer_)(piece);
    return start_read();
  }

 private:
  HANDLE pipe_;
  std::string& sink_;
  const OutputObserver* observer_;
  Handle event_;
  std::array<char, read_size> buffer_;
  OVERLAPPED overlapped_{};
  bool reading_ = false;
};

// Waits for whichever read completes first. When both are done at once, the
// stream not served last goes first, so that a busy stream cannot hold the
// other back until its pipe is full.
std::expected<void, LaunchFailure> drain(std::array<Stream, 2>& streams) {
  for (Stream& stream : streams) {
    if (auto started = stream.start_read(); !started) return started;
  }
  std::size_t first = 0;
  for (;;) {
    std::array<HANDLE, 2> events{};
    std::array<Stream*, 2> waiting{};
    DWORD count = 0;
    for (std::size_t k = 0; k < streams.size(); ++k) {
      Stream& stream = streams[(first + k) % streams.size()];
      if (!stream.reading()) continue;
      events[count] = stream.event();
      waiting[count] = &stream;
      ++count;
    }
    if (count == 0) return {};
    const DWORD woke = WaitForMultipleObjects(count, events.data(), FALSE, INFINITE);
    if (woke - WAIT_OBJECT_0 >= count) return capture_failure(last_error());
    Stream& ready = *waiting[woke - WAIT_OBJECT_0];
    first = &ready == &streams[0] ? 1 : 0;
    if (auto finished = ready.finish_read(); !finished) return finished;
  }
}

}  // namespace

namespace os {

std::string_view flash_tool_file_name() {
  static const std::string name = [] {
    const std::u16string file_name = executable_file_name(widen_ascii(flash_tool_program), windows_search_style);
    return std::string(file_name.begin(), file_name.end());
  }();
  return name;
}

std::string_view usb_library_file_name() { return "libusb-1.0.dll"; }

std::expected<CompletedRun, LaunchFailure> launch_flash_tool(const OutputObserver& stdout_observer) {
  const auto path = find_executable();
  if (!path) return launch_error(program_not_found());
  if (auto within = paths_within_limit(*path); !within) return launch_error(within.error());

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_device(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_device) return launch_error(last_error());
  auto out = make_pipe(inheritable);
  if (!out) return launch_error(std::move(out.error()));
  auto err = make_pipe(inheritable);
  if (!err) return launch_error(std::move(err.error()));

  CompletedRun run;
  std::array<Stream, 2> streams = {Stream(out->read_end.get(), run.stdout_bytes, &stdout_observer),
                                   Stream(err->read_end.get(), run.stderr_bytes, nullptr)};
  for (Stream& stream : streams) {
    if (auto made = stream.make_event(); !made) return launch_error(std::move(made.error()));
  }

  auto command_line = utf8_to_utf16(build_command_line(flash_tool_program, flash_tool_arguments));
  if (!command_line) return launch_error(os::system_error(ERROR_INVALID_PARAMETER));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device.get();
  startup.hStdOutput = out->write_end.get();
  startup.hStdError = err->write_end.get();
  PROCESS_INFORMATION started{};
  // No environment and no directory: the tool gets the updater's. No flag but
  // CREATE_UNICODE_ENVIRONMENT: it shares the updater's console.
  const BOOL ok = CreateProcessW(wide(*path), command_line->data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                 nullptr, nullptr, &startup, &started);
  const DWORD start_error = ok ? ERROR_SUCCESS : GetLastError();
  null_device.reset();
  out->write_end.reset();
  err->write_end.reset();
  if (!ok) return launch_error(os::system_error(static_cast<std::int32_t>(start_error)));
  Handle process(started.hProcess);
  Handle thread(started.hThread);

  if (auto drained = drain(streams); !drained) return std::unexpected(std::move(drained.error()));

  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return launch_error(last_error());
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process.get(), &exit_code)) return launch_error(last_error());
  run.exit_status = exit_code;
  return run;
}

}  // namespace os
}  // namespace vantrel

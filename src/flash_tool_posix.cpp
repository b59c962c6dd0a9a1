// The flash tool launch on POSIX systems: lookup in the updater's own
// directory and then PATH, posix_spawn with the three standard streams
// replaced, both pipes drained together with poll(2), then waitpid(2).
//
// Every descriptor made here is close-on-exec, and the child closes every
// other descriptor above 2 (ones the updater itself inherited without
// close-on-exec, such as a launcher's `7<file`), so the tool gets exactly the
// three that posix_spawn's dup2 actions put at 0, 1 and 2.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "flash_tool_launch.hpp"
#include "search_list.hpp"
#include "system_error.hpp"

extern char** environ;

namespace vantrel {
namespace {

using os::capture_failure;
using os::LaunchFailure;

// Each read goes through a buffer of this size: what a pipe holds.
constexpr std::size_t read_size = 64 * 1024;

Error last_error() { return os::system_error(errno); }

// Owns one file descriptor and closes it on every way out.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// When the updater was started with a standard stream closed, the system hands
// out 0, 1 or 2 for new descriptors; the child's dup2 actions would overwrite
// such a one before using it. Move it above the standard streams.
std::expected<Descriptor, Error> above_standard_streams(Descriptor fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(last_error());
  return Descriptor(moved);
}

struct Pipe {
  Descriptor read_end;
  Descriptor write_end;
};

std::expected<Pipe, Error> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(last_error());
  Descriptor read_end(ends[0]);
  Descriptor write_end(ends[1]);
  auto reader = above_standard_streams(std::move(read_end));
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto writer = above_standard_streams(std::move(write_end));
  if (!writer) return std::unexpected(std::move(writer.error()));
  return Pipe{std::move(*reader), std::move(*writer)};
}

std::expected<std::string, Error> own_directory() {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    // Fails with ENAMETOOLONG for a path past the system's limit.
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return std::unexpected(last_error());
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::unexpected(os::system_error(ENOENT));
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::optional<std::string> working_directory() {
  std::string path(PATH_MAX, '\0');
  while (::getcwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    path.resize(path.size() * 2);
  }
  path.resize(path.find('\0'));
  return path;
}

bool is_too_long(const Error& error) { return error.code == ENAMETOOLONG; }

// The updater's own directory, then PATH; there is no system or Windows
// directory to search here. A place whose path the system cannot take is
// passed over like one where nothing is found. Only the updater's own
// directory past the limit is the launch error when nothing is found: the
// tool was written there, and "program not found" would send the owner
// looking for a file that exists. A PATH entry is the owner's setting, and
// one that cannot name a file holds no tool.
std::expected<std::string, Error> find_executable() {
  std::optional<Error> too_long;
  auto own = own_directory();
  if (!own && is_too_long(own.error())) too_long = std::move(own.error());
  // The own directory's candidate comes first, when there is one.
  const std::size_t own_candidates = own ? 1 : 0;
  const std::array<std::optional<std::string>, 1> fixed = {own ? std::optional(std::move(*own)) : std::nullopt};
  std::optional<std::string> path_value;
  if (const char* value = std::getenv("PATH"); value != nullptr) path_value = value;
  std::optional<std::string> cwd;
  auto candidates = search_candidates(fixed, path_value, os::flash_tool_file_name(), posix_search_style);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::string& candidate = candidates[i];
    // Without a working directory the system still resolves a relative
    // candidate against it, and so does the start.
    if (candidate.front() != '/') {
      if (!cwd) cwd = working_directory();
      if (cwd) candidate.insert(0, *cwd + '/');
    }
    // Any entry of that name counts, as on Windows: a directory or a broken
    // link is found, and its start then fails with the system's error.
    struct stat attributes {};
    if (::lstat(candidate.c_str(), &attributes) == 0) return std::move(candidate);
    if (errno == ENAMETOOLONG && i < own_candidates) too_long = last_error();
  }
  if (too_long) return std::unexpected(std::move(*too_long));
  return std::unexpected(program_not_found());
}

// The tool loads its library from its own folder (an RPATH of $ORIGIN). Past
// the system's path limit the loader passes over that folder without a word
// and loads another copy of the library (the system's), with which the tool
// cannot work the device as the updater's own library does.
std::expected<void, Error> library_beside_is_reachable(const std::string& tool) {
  const std::string library = tool.substr(0, tool.rfind('/') + 1) + std::string(os::usb_library_file_name());
  if (library.size() >= PATH_MAX) return std::unexpected(os::system_error(ENAMETOOLONG));
  return {};
}

// Owns one of posix_spawn's setting objects, destroyed only if it was made.
template <class Object, int (*init)(Object*), int (*destroy)(Object*)>
class SpawnSetting {
 public:
  SpawnSetting() { error_ = init(&object_); }
  ~SpawnSetting() {
    if (error_ == 0) destroy(&object_);
  }
  SpawnSetting(const SpawnSetting&) = delete;
  SpawnSetting& operator=(const SpawnSetting&) = delete;
  int init_error() const { return error_; }
  Object* get() { return &object_; }

 private:
  Object object_{};
  int error_ = 0;
};
using SpawnActions =
    SpawnSetting<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;

// Both pipes are read as soon as either has bytes, so that the tool never
// stalls on one full pipe while the updater waits on the other.
std::expected<void, LaunchFailure> drain(const Pipe& out, const Pipe& err, CompletedRun& run,
                                         const OutputObserver& stdout_observer) {
  std::array<pollfd, 2> streams = {pollfd{out.read_end.get(), POLLIN, 0}, pollfd{err.read_end.get(), POLLIN, 0}};
  const std::array<std::string*, 2> sinks = {&run.stdout_bytes, &run.stderr_bytes};
  std::array<char, read_size> buffer;
  std::size_t open = streams.size();
  while (open > 0) {
    if (::poll(streams.data(), streams.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return capture_failure(last_error());
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      // POLLHUP and POLLERR lead to the read as well, which tells the end or the error.
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      const ssize_t got = ::read(streams[i].fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return capture_failure(last_error());
      }
      if (got == 0) {
        streams[i].fd = -1;  // poll passes over negative descriptors
        --open;
        continue;
      }
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
      os::append_captured(*sinks[i], piece);
      if (i == 0 && stdout_observer) stdout_observer(piece);
    }
  }
  return {};
}

}  // namespace

namespace os {

std::string_view flash_tool_file_name() {
  static const std::string name = executable_file_name(flash_tool_program, posix_search_style);
  return name;
}

std::string_view usb_library_file_name() { return "libusb-1.0.so.0"; }

std::expected<CompletedRun, LaunchFailure> launch_flash_tool(const OutputObserver& stdout_observer) {
  const auto path = find_executable();
  if (!path) return launch_error(path.error());
  if (auto reachable = library_beside_is_reachable(*path); !reachable) return launch_error(reachable.error());

  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return launch_error(last_error());
  auto null_device = above_standard_streams(Descriptor(null_fd));
  if (!null_device) return launch_error(std::move(null_device.error()));
  auto out = make_pipe();
  if (!out) return launch_error(std::move(out.error()));
  auto err = make_pipe();
  if (!err) return launch_error(std::move(err.error()));

  SpawnActions actions;
  if (actions.init_error() != 0) return launch_error(os::system_error(actions.init_error()));
  for (const auto& [fd, target] :
       {std::pair{null_device->get(), STDIN_FILENO}, std::pair{out->write_end.get(), STDOUT_FILENO},
        std::pair{err->write_end.get(), STDERR_FILENO}}) {
    if (const int e = ::posix_spawn_file_actions_adddup2(actions.get(), fd, target); e != 0) {
      return launch_error(os::system_error(e));
    }
  }
  if (const int e = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1); e != 0) {
    return launch_error(os::system_error(e));
  }
  // The tool runs with SIGPIPE ignored. Should the updater end while the tool
  // downloads (a launcher closing it, a script's time-out), nobody reads the
  // pipes any more: with SIGPIPE at its default the tool's next progress line
  // would kill it halfway, leaving erased sectors; ignored, the write fails
  // with EPIPE and the tool finishes the download. posix_spawn can only reset
  // signals to their default action, not set them to ignored, but an ignored
  // signal stays ignored across exec: so the child takes the updater's own
  // disposition, which is made sure of here (the process start set it
  // already, and setting it again changes nothing for the updater), and no
  // POSIX_SPAWN_SETSIGDEF names SIGPIPE.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return launch_error(last_error());
  // SIGXFSZ stays ignored in the tool as well, for the same reason: a
  // file-size limit that the updater was started under can then only make a
  // write of the tool's fail, never end the tool halfway through the download.
  // (Its output goes into the pipes, which no such limit applies to.)
  //
  // A launcher may have left SIGCHLD ignored, and an ignored SIGCHLD makes the
  // system reap the tool by itself: waitpid would then fail with ECHILD after
  // a complete download. Its default action, which is to do nothing, lets the
  // tool's end be waited for, and the tool gets the default too.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  if (::sigaction(SIGCHLD, &default_action, nullptr) != 0) return launch_error(last_error());

  std::array<std::string, flash_tool_arguments.size() + 1> words;
  std::array<char*, flash_tool_arguments.size() + 2> argv{};
  words[0] = flash_tool_program;
  for (std::size_t i = 0; i < flash_tool_arguments.size(); ++i) words[i + 1] = flash_tool_arguments[i];
  for (std::size_t i = 0; i < words.size(); ++i) argv[i] = words[i].data();

  pid_t child = 0;
  // glibc's posix_spawn reports a failed execve (a directory, a file that is
  // not a program) as its own result.
  const int spawned = ::posix_spawn(&child, path->c_str(), actions.get(), nullptr, argv.data(), environ);
  null_device->reset();
  out->write_end.reset();
  err->write_end.reset();
  if (spawned != 0) return launch_error(os::system_error(spawned));

  CompletedRun run;
  if (auto drained = drain(*out, *err, run, stdout_observer); !drained) {
    return std::unexpected(std::move(drained.error()));
  }

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return launch_error(last_error());
  }
  // A tool ended by a signal gets the shell's 128 + signal number.
  run.exit_status = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                      : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return run;
}

}  // namespace os
}  // namespace vantrel

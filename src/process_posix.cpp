// Process-wide calls on POSIX systems.
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <iterator>

#include "process.hpp"

namespace vantrel::os {

void initialize_process() {
  // Without this a write to a pipe whose reader has gone kills the process
  // instead of failing with EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // The same for a file-size limit (ulimit -f): a payload write beyond it
  // fails with EFBIG, which the run reports, instead of killing the updater
  // silently with a payload cut short.
  ::signal(SIGXFSZ, SIG_IGN);
}

void exit_process(int status) { ::_exit(status); }

std::vector<std::string> stack_trace() {
  std::array<void*, 64> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    Dl_info info{};
    std::string module = "?";
    auto offset = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
      module = info.dli_fname;
      if (auto slash = module.rfind('/'); slash != std::string::npos) module.erase(0, slash + 1);
      offset -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    // std::to_chars, not snprintf: the C library's printf engine is large.
    char digits[2 * sizeof offset];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), offset, 16).ptr;
    lines.push_back(module + "+0x" + std::string(std::begin(digits), end));
  }
  return lines;
}

char native_path_separator() { return '/'; }

}  // namespace vantrel::os

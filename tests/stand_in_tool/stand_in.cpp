// A stand-in for dfu-util, for the tests of the flash tool launch. It does
// what its environment says and records what it met:
//
//   VANTREL_STANDIN_RECORD_DIR    directory to record into (nothing is recorded
//                                 without it):
//                                   starts       one line per start: its own path
//                                   argv         each argument, NUL-terminated
//                                   command_line the raw command line (Windows)
//                                   cwd          its working directory
//                                   cwd-files/   a copy of each payload file
//                                                (firmware.bin, the tool, the
//                                                library) found in the working
//                                                directory
//                                   stdin, stdin-end   see READ_STDIN
//                                   sigpipe, sigchld, sigxfsz, fds, modes
//                                                (POSIX) the actions of those
//                                                signals, the open descriptors
//                                                and the payload files' modes
//                                   snapshot     see SNAPSHOT_FILE
//   VANTREL_STANDIN_SNAPSHOT_FILE file whose bytes at the start it records, such
//                                 as the updater's standard output in a file
//   VANTREL_STANDIN_REMOVE_FILE   name of a file in its working directory that
//                                 it deletes, as another process might while
//                                 the tool runs
//   VANTREL_STANDIN_READ_STDIN=1  reads standard input to its end first and
//                                 records the bytes and "end" or "error <code>"
//   VANTREL_STANDIN_STDOUT_FILE   file whose bytes it writes to standard output
//   VANTREL_STANDIN_STDERR_FILE   the same for standard error
//   VANTREL_STANDIN_REPEAT        times each file is written (default 1)
//   VANTREL_STANDIN_CHUNK         bytes per write call (default 65536); the two
//                                 streams take turns, one chunk each, so both
//                                 fill at once
//   VANTREL_STANDIN_GRANDCHILD_DELAY_MS   starts a process that keeps both
//                                 output streams open, waits this long, writes
//                                 one more line to each and ends; the stand-in
//                                 itself does not wait for it
//   VANTREL_STANDIN_EXIT_CODE     its exit code (default 0; 125 if a write fails)
//
// Test equipment only: no updater that ships carries it.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stand_in.hpp"

namespace standin {
namespace {

namespace fs = std::filesystem;

constexpr int write_failed = 125;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

unsigned long long number(const char* name, unsigned long long fallback) {
  const std::string text = variable(name);
  if (text.empty()) return fallback;
  return std::strtoull(text.c_str(), nullptr, 0);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void record_start(const fs::path& record, int argc, char** argv) {
  os::record_system_facts(record.string());
  const std::string self = os::own_path();
  write_file(record / "starts", self + "\n", true);
  std::string arguments;
  for (int i = 0; i < argc; ++i) {
    arguments += argv[i];
    arguments += '\0';
  }
  write_file(record / "argv", arguments);
  write_file(record / "command_line", os::raw_command_line());
  write_file(record / "cwd", fs::current_path().string());
  const fs::path copies = record / "cwd-files";
  fs::create_directories(copies);
  // Whatever umask the run gave it (a case gives 0177), the folder takes the
  // copies and its owner reads them back.
  fs::permissions(copies, fs::perms::owner_all, fs::perm_options::add);
  for (std::string_view name : {std::string_view("firmware.bin"), os::tool_file_name(), os::library_file_name()}) {
    std::error_code ignored;
    if (fs::is_regular_file(name, ignored)) {
      fs::copy_file(name, copies / name, fs::copy_options::overwrite_existing, ignored);
    }
  }
}

// Both streams in turns of one chunk, so that a reader that drains one stream
// to its end before the other leaves this process stuck on a full pipe.
bool write_streams(const std::string& out, const std::string& err, unsigned long long repeat, std::size_t chunk) {
  struct Cursor {
    const std::string& bytes;
    int stream;
    unsigned long long rounds_left;
    std::size_t offset = 0;
    bool done() const { return bytes.empty() || rounds_left == 0; }
    bool step(std::size_t chunk) {
      const std::size_t take = std::min(chunk, bytes.size() - offset);
      if (!os::write_all(stream, std::string_view(bytes).substr(offset, take))) return false;
      offset += take;
      if (offset == bytes.size()) {
        offset = 0;
        --rounds_left;
      }
      return true;
    }
  };
  Cursor cursors[] = {{out, 1, repeat}, {err, 2, repeat}};
  while (!cursors[0].done() || !cursors[1].done()) {
    for (Cursor& cursor : cursors) {
      if (!cursor.done() && !cursor.step(chunk)) return false;
    }
  }
  return true;
}

}  // namespace

void grandchild_main() {
  os::sleep_ms(static_cast<unsigned>(number("VANTREL_STANDIN_GRANDCHILD_DELAY_MS", 0)));
  const bool written =
      os::write_all(1, "late output of the grandchild\n") && os::write_all(2, "late errors of the grandchild\n");
  os::exit_with(written ? 0 : write_failed);
}

}  // namespace standin

int main(int argc, char** argv) {
  using namespace standin;
  if (variable("VANTREL_STANDIN_ROLE") == "grandchild") grandchild_main();

  const std::string record = variable("VANTREL_STANDIN_RECORD_DIR");
  if (!record.empty()) record_start(record, argc, argv);
  if (auto path = variable("VANTREL_STANDIN_SNAPSHOT_FILE"); !path.empty() && !record.empty()) {
    write_file(std::filesystem::path(record) / "snapshot", read_file(path));
  }
  if (auto name = variable("VANTREL_STANDIN_REMOVE_FILE"); !name.empty()) {
    std::error_code ignored;
    std::filesystem::remove(name, ignored);
  }

  if (variable("VANTREL_STANDIN_READ_STDIN") == "1") {
    std::string input;
    std::uint32_t error = 0;
    const bool ended = os::read_all_input(input, error);
    if (!record.empty()) {
      write_file(std::filesystem::path(record) / "stdin", input);
      write_file(std::filesystem::path(record) / "stdin-end", ended ? "end" : "error " + std::to_string(error));
    }
  }

  if (!variable("VANTREL_STANDIN_GRANDCHILD_DELAY_MS").empty()) {
    if (!os::start_grandchild(os::own_path())) os::exit_with(write_failed);
  }

  std::string out, err;
  if (auto path = variable("VANTREL_STANDIN_STDOUT_FILE"); !path.empty()) out = read_file(path);
  if (auto path = variable("VANTREL_STANDIN_STDERR_FILE"); !path.empty()) err = read_file(path);
  const auto chunk = static_cast<std::size_t>(std::max(1ull, number("VANTREL_STANDIN_CHUNK", 65536)));
  if (!write_streams(out, err, number("VANTREL_STANDIN_REPEAT", 1), chunk)) os::exit_with(write_failed);

  os::exit_with(static_cast<std::uint32_t>(number("VANTREL_STANDIN_EXIT_CODE", 0)));
}

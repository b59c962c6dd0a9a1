// Runs the updater's flash tool launch once, as the update sequence does, and
// writes what it gave into the directory named by the last argument:
//   result          "completed <exit status>" or "launch error <detail form>"
//   stdout, stderr  the captured bytes of a completed run
//   observed        the pieces of standard output that the launch told its
//                   observer of while the tool ran, joined
//   sizes           "<stdout bytes> <stderr bytes>" instead, with --sizes (for
//                   the benchmark, whose timing must not include the files)
// It lets the tests and the benchmark see the capture itself, whatever the
// updater's reports make of it.
#include <cstdio>
#include <string>
#include <string_view>

#include "flash_tool.hpp"
#include "process.hpp"

namespace {

bool write_file(const std::string& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::os::initialize_process();
  const bool sizes_only = argc == 3 && std::string_view(argv[1]) == "--sizes";
  if (argc != 2 && !sizes_only) {
    std::fputs("usage: capture-flash-tool [--sizes] OUTPUT_DIRECTORY\n", stderr);
    return 2;
  }
  const std::string directory = argv[argc - 1];
  std::string observed;
  vantrel::OutputObserver observer;
  if (!sizes_only) observer = [&observed](std::string_view piece) { observed += piece; };
  auto result = vantrel::run_flash_tool(observer);
  bool written = true;
  if (result && sizes_only) {
    written = write_file(directory + "/sizes", std::to_string(result->stdout_bytes.size()) + " " +
                                                   std::to_string(result->stderr_bytes.size())) &&
              write_file(directory + "/result", "completed " + std::to_string(result->exit_status));
  } else if (result) {
    written = write_file(directory + "/stdout", result->stdout_bytes) &&
              write_file(directory + "/stderr", result->stderr_bytes) &&
              write_file(directory + "/observed", observed) &&
              write_file(directory + "/result", "completed " + std::to_string(result->exit_status));
  } else {
    written = write_file(directory + "/result", "launch error " + vantrel::detail_form(result.error()));
  }
  return written ? 0 : 3;
}

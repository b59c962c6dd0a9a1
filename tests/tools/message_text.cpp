// Prints the text form of the system error for each code on the command line,
// one a line, exactly as the updater would show it.
#include <cstdio>
#include <cstdlib>

#include "system_error.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const auto code = static_cast<std::int32_t>(std::strtoll(argv[i], nullptr, 0));
    const std::string text = vantrel::text_form(vantrel::os::system_error(code));
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}

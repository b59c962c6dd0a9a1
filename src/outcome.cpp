#include "outcome.hpp"

#include <algorithm>
#include <utility>

#include "console.hpp"
#include "text.hpp"

namespace vantrel {
namespace {

constexpr std::string_view support_opening =
    "\nWe've experienced a problem flashing the device. Please contact support: ";

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

void print_launch_failure(const Error& error, const BuildSettings& settings) {
  const std::string text = text_form(error);
  write_text({support_opening, settings.support_address,
              ", and include the following message: \n\n Unable to run the Flash utility -", text, "\n"});
}

}  // namespace

bool holds_success_phrase(std::string_view output) {
  const auto same = [](char byte, char phrase_byte) { return fold_ascii(byte) == phrase_byte; };
  return std::search(output.begin(), output.end(), success_phrase.begin(), success_phrase.end(), same) != output.end();
}

void report_outcome(ToolRunResult result, const BuildSettings& settings) {
  if (!result) {
    print_launch_failure(result.error(), settings);
    return;
  }
  CompletedRun run = std::move(*result);
  std::string().swap(run.stderr_bytes);  // never shown, so not kept while the report is made

  // Searching the captured bytes is the same judgement as searching the
  // decoded text (see holds_success_phrase).
  const std::string_view output = run.stdout_bytes;
  if (holds_success_phrase(output)) {
    write_text({"\nFirmware succesfully updated to version ", settings.firmware_version,
                ". You may now disconnect your device\nfrom your computer, and delete this program.\n"});
    return;
  }
  // The tool's output may be of any length and need not be UTF-8: it is
  // decoded and written in pieces, straight from the captured bytes, so that
  // the report never needs a second copy of it, however many bytes are
  // replaced. The report is still one text: its last line feed ends it.
  write_text_part({support_opening, settings.support_address, ", and include the following message: \n\n "});
  decode_utf8_lossy_in_pieces(output, [](std::string_view piece) { write_text_part({piece}); });
  write_text({". \n\n Note: You may need to download and run `zadig`,available at ", settings.driver_tool_address,
              " to install the WinUSB driver.\n"});
}

}  // namespace vantrel

#include "outcome.hpp"

#include <array>

#include "console.hpp"
#include "text.hpp"

namespace vantrel {
namespace {

constexpr std::string_view support_opening =
    "\nWe've experienced a problem flashing the device. Please contact support: ";

unsigned char fold_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

void print_launch_failure(const Error& error, const BuildSettings& settings) {
  const std::string text = text_form(error);
  write_text({support_opening, settings.support_address,
              ", and include the following message: \n\n Unable to run the Flash utility -", text, "\n"});
}

}  // namespace

bool holds_success_phrase(std::string_view output) {
  // Horspool's search over ASCII-folded bytes: the shift comes from the folded
  // byte under the phrase's last position.
  constexpr std::size_t length = success_phrase.size();
  if (output.size() < length) return false;
  std::array<std::size_t, 256> shift;
  shift.fill(length);
  for (std::size_t k = 0; k + 1 < length; ++k) {
    shift[static_cast<unsigned char>(success_phrase[k])] = length - 1 - k;
    const auto upper = static_cast<unsigned char>(success_phrase[k]);
    if (upper >= 'a' && upper <= 'z') shift[upper - 32] = length - 1 - k;
  }
  const auto* text = reinterpret_cast<const unsigned char*>(output.data());
  for (std::size_t at = 0; at + length <= output.size();) {
    std::size_t k = length;
    while (k > 0 && fold_ascii(text[at + k - 1]) == static_cast<unsigned char>(success_phrase[k - 1])) --k;
    if (k == 0) return true;
    at += shift[text[at + length - 1]];
  }
  return false;
}

void report_outcome(ToolRunResult result, const BuildSettings& settings) {
  if (!result) {
    print_launch_failure(result.error(), settings);
    return;
  }
  CompletedRun run = std::move(*result);
  run.stderr_bytes.release();  // never shown, so not kept while the report is made

  // Searching the captured bytes is the same judgement as searching the
  // decoded text (see holds_success_phrase).
  const std::string_view output = run.stdout_bytes.view();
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

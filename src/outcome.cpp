#include "outcome.hpp"

#include <algorithm>

#include "byte_vectors.hpp"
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
  // Candidates are the places where the phrase's first and last letters
  // stand, whatever their case, sixteen places side by side; only those are
  // compared whole. (OR 0x20 folds A-Z onto a-z and no other byte onto f or y.)
  constexpr std::size_t length = success_phrase.size();
  const auto* text = reinterpret_cast<const unsigned char*>(output.data());
  const auto matches_at = [&](std::size_t at) {
    for (std::size_t k = 0; k < length; ++k) {
      if (fold_ascii(text[at + k]) != static_cast<unsigned char>(success_phrase[k])) return false;
    }
    return true;
  };
  const std::size_t places = output.size() >= length ? output.size() - length + 1 : 0;
  std::size_t at = 0;
  for (; at + 64 <= places; at += 64) {
    Mask16 candidates[4];
    for (int b = 0; b < 4; ++b) {
      candidates[b] = ((load16(text + at + 16 * b) | 0x20) == 'f') &
                      ((load16(text + at + 16 * b + length - 1) | 0x20) == 'y');
    }
    if (!any_set(candidates[0] | candidates[1] | candidates[2] | candidates[3])) continue;
    for (std::size_t k = 0; k < 64; ++k) {
      if (matches_at(at + k)) return true;
    }
  }
  for (; at < places; ++at) {
    if (matches_at(at)) return true;
  }
  return false;
}

OutputScan scan_output(std::string_view output) {
  // Slices small enough to stay in the cache from the search to the check.
  constexpr std::size_t slice = 256 * 1024;
  OutputScan scan{false, 0};
  bool still_well_formed = true;
  for (std::size_t at = 0; at < output.size(); at += slice) {
    const std::size_t end = std::min(output.size(), at + slice);
    // Every place where the phrase could start inside this slice.
    if (holds_success_phrase(output.substr(at, end - at + success_phrase.size() - 1))) {
      scan.holds_phrase = true;
      return scan;
    }
    if (still_well_formed) {
      // With the three bytes after the slice, a character across its end is judged whole.
      const std::size_t run = well_formed_utf8_prefix(output.substr(scan.well_formed, end + 3 - scan.well_formed));
      scan.well_formed += run;
      still_well_formed = scan.well_formed >= end;
    }
  }
  return scan;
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
  const OutputScan scan = scan_output(output);
  if (scan.holds_phrase) {
    write_text({"\nFirmware succesfully updated to version ", settings.firmware_version,
                ". You may now disconnect your device\nfrom your computer, and delete this program.\n"});
    return;
  }
  // The tool's output may be of any length and need not be UTF-8: it is
  // decoded and written in pieces, straight from the captured bytes, so that
  // the report never needs a second copy of it, however many bytes are
  // replaced. The report is still one text: its last line feed ends it.
  write_text_part({support_opening, settings.support_address, ", and include the following message: \n\n ",
                   output.substr(0, scan.well_formed)});
  decode_utf8_lossy_in_pieces(output.substr(scan.well_formed),
                              [](std::string_view piece) { write_text_part({piece}); });
  write_text({". \n\n Note: You may need to download and run `zadig`,available at ", settings.driver_tool_address,
              " to install the WinUSB driver.\n"});
}

}  // namespace vantrel

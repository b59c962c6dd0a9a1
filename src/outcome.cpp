#include "outcome.hpp"

#include <algorithm>

#include "byte_vectors.hpp"
#include "console.hpp"
#include "parallel_decoding.hpp"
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

namespace {

bool matches_at(const unsigned char* text, std::size_t at) {
  for (std::size_t k = 0; k < success_phrase.size(); ++k) {
    if (fold_ascii(text[at + k]) != static_cast<unsigned char>(success_phrase[k])) return false;
  }
  return true;
}

// Whether the phrase starts at one of the places from `at` up to `places`,
// or where the search stopped: fewer than four vectors' widths of places
// before `places`. Candidates are the places where the phrase's first and
// last letters stand, whatever their case, a vector's width side by side; only
// those are compared whole. (OR 0x20 folds A-Z onto a-z and no other byte
// onto f or y.)
template <class Bytes, class Mask>
[[gnu::always_inline]] inline std::size_t search_groups(const unsigned char* text, std::size_t places, std::size_t at,
                                                        bool& found) {
  constexpr std::size_t width = sizeof(Bytes);
  constexpr std::size_t last = success_phrase.size() - 1;
  for (; at + 4 * width <= places; at += 4 * width) {
    Mask candidates{};
    for (std::size_t k = 0; k < 4 * width; k += width) {
      Bytes first, final;
      load(first, text + at + k);
      load(final, text + at + k + last);
      candidates |= ((first | 0x20) == 'f') & ((final | 0x20) == 'y');
    }
    if (!any_set(candidates)) continue;
    for (std::size_t k = 0; k < 4 * width; ++k) {
      if (matches_at(text, at + k)) {
        found = true;
        return at;
      }
    }
  }
  return at;
}

[[gnu::target("avx2")]] std::size_t search_groups_wide(const unsigned char* text, std::size_t places, bool& found) {
  return search_groups<Bytes32, Mask32>(text, places, 0, found);
}

std::size_t search_groups_narrow(const unsigned char* text, std::size_t places, bool& found) {
  return search_groups<Bytes16, Mask16>(text, places, 0, found);
}

}  // namespace

bool holds_success_phrase(std::string_view output, VectorWidth width) {
  const auto* text = reinterpret_cast<const unsigned char*>(output.data());
  const std::size_t length = success_phrase.size();
  const std::size_t places = output.size() >= length ? output.size() - length + 1 : 0;
  bool found = false;
  std::size_t at =
      scan_wide(width) ? search_groups_wide(text, places, found) : search_groups_narrow(text, places, found);
  for (; !found && at < places; ++at) found = matches_at(text, at);
  return found;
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
  decode_utf8_lossy_in_parallel(output.substr(scan.well_formed),
                                [](std::string_view piece) { write_text_part({piece}); });
  write_text({". \n\n Note: You may need to download and run `zadig`,available at ", settings.driver_tool_address,
              " to install the WinUSB driver.\n"});
}

}  // namespace vantrel

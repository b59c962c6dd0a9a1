#include "outcome.hpp"

#include <algorithm>
#include <memory>

#include "byte_vectors.hpp"
#include "console.hpp"
#include "parallel_decoding.hpp"
#include "text.hpp"
#include "worker_thread.hpp"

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

namespace {

// The scan of the places from `from` up to `to`: whether the phrase starts at
// one of them and, when it does not, the length of the well-formed run from
// `from` (it may go up to three bytes past `to`, over a character that starts
// before it).
OutputScan scan_range(std::string_view output, std::size_t from, std::size_t to) {
  // Slices small enough to stay in the cache from the search to the check.
  constexpr std::size_t slice = 256 * 1024;
  std::size_t well_formed_end = from;
  bool still_well_formed = true;
  for (std::size_t at = from; at < to; at += slice) {
    const std::size_t end = std::min(to, at + slice);
    // Every place where the phrase could start inside this slice.
    if (holds_success_phrase(output.substr(at, end - at + success_phrase.size() - 1))) return {true, 0};
    if (still_well_formed) {
      // With the three bytes after the slice, a character across its end is judged whole.
      well_formed_end += well_formed_utf8_prefix(output.substr(well_formed_end, end + 3 - well_formed_end));
      still_well_formed = well_formed_end >= end;
    }
  }
  return {false, well_formed_end - from};
}

struct ScanPart {
  std::size_t from = 0, to = 0;
  OutputScan scan{false, 0};
};

struct ScanParts {
  std::string_view output;
  ScanPart* parts;
};

}  // namespace

OutputScan scan_output(std::string_view output, std::size_t parts) {
  if (parts <= 1) return scan_range(output, 0, output.size());
  // Parts cut where no character reaches across, so that the well-formed run
  // of the whole is that of the parts up to the first one that is not
  // well-formed through its end.
  const std::size_t size = output.size();
  const std::unique_ptr<ScanPart[]> ranges(new ScanPart[parts]);
  for (std::size_t k = 0, from = 0; k < parts; ++k) {
    const std::size_t to = k + 1 == parts ? size : utf8_cut_at_or_after(output, std::max(from, size / parts * (k + 1)));
    ranges[k].from = from, ranges[k].to = to;
    from = to;
  }
  // The workers read which vector width the processor has; it is looked up
  // here, before them, and never written again.
  has_wide_vectors();
  ScanParts context{output, ranges.get()};
  os::run_side_by_side(
      parts,
      [](void* argument, std::size_t k) {
        const ScanParts& scan = *static_cast<const ScanParts*>(argument);
        ScanPart& part = scan.parts[k];
        part.scan = scan_range(scan.output, part.from, part.to);
      },
      &context);
  OutputScan scan{false, size};
  bool still_well_formed = true;
  for (std::size_t k = 0; k < parts; ++k) {
    const ScanPart& part = ranges[k];
    scan.holds_phrase = scan.holds_phrase || part.scan.holds_phrase;
    if (still_well_formed && part.scan.well_formed < part.to - part.from) {
      scan.well_formed = part.from + part.scan.well_formed;
      still_well_formed = false;
    }
  }
  return scan;
}

OutputScan scan_output(std::string_view output) {
  // As many parts as the decoding of a report of this length has workers.
  const std::size_t workers = parallel_decoding_for(output.size(), os::available_processors()).workers;
  return scan_output(output, std::max<std::size_t>(workers, 1));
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

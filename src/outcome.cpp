#include "outcome.hpp"

#include <algorithm>
#include <functional>

#include "console.hpp"

namespace vantrel {
namespace {

constexpr std::string_view replacement_character = "\xef\xbf\xbd";

constexpr std::string_view support_opening =
    "\nWe've experienced a problem flashing the device. Please contact support: ";

unsigned char fold_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

struct FoldedHash {
  std::size_t operator()(char c) const { return fold_ascii(static_cast<unsigned char>(c)); }
};
struct FoldedEqual {
  bool operator()(char a, char b) const {
    return fold_ascii(static_cast<unsigned char>(a)) == fold_ascii(static_cast<unsigned char>(b));
  }
};

// Length of the character at the front of `bytes` when well formed, else the
// length of its maximal subpart (at least 1) as a negative number.
int take_character(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return 1;
  int count = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    count = 1;
  } else if (lead == 0xe0) {
    count = 2, low = 0xa0;
  } else if ((lead >= 0xe1 && lead <= 0xec) || lead == 0xee || lead == 0xef) {
    count = 2;
  } else if (lead == 0xed) {
    count = 2, high = 0x9f;
  } else if (lead == 0xf0) {
    count = 3, low = 0x90;
  } else if (lead >= 0xf1 && lead <= 0xf3) {
    count = 3;
  } else if (lead == 0xf4) {
    count = 3, high = 0x8f;
  } else {
    return -1;
  }
  for (int k = 1; k <= count; ++k) {
    if (static_cast<std::size_t>(k) >= bytes.size()) return -k;
    const auto byte = static_cast<unsigned char>(bytes[k]);
    if (byte < low || byte > high) return -k;
    low = 0x80, high = 0xbf;
  }
  return count + 1;
}

void print_launch_failure(const Error& error, const BuildSettings& settings) {
  const std::string text = text_form(error);
  write_text({support_opening, settings.support_address,
              ", and include the following message: \n\n Unable to run the Flash utility -", text, "\n"});
}

}  // namespace

std::string_view decode_utf8_lossy(std::string_view bytes, std::string& storage) {
  std::size_t i = 0;
  // Well-formed input, the usual case, is passed on as it lies.
  while (i < bytes.size()) {
    const int length = take_character(bytes.substr(i));
    if (length < 0) break;
    i += static_cast<std::size_t>(length);
  }
  if (i == bytes.size()) return bytes;

  storage.clear();
  storage.reserve(bytes.size() + bytes.size() / 8);
  storage.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    const int length = take_character(bytes.substr(i));
    if (length > 0) {
      storage.append(bytes.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    } else {
      storage.append(replacement_character);
      i += static_cast<std::size_t>(-length);
    }
  }
  return storage;
}

bool holds_success_phrase(std::string_view output) {
  const std::boyer_moore_horspool_searcher searcher(success_phrase.begin(), success_phrase.end(), FoldedHash{},
                                                    FoldedEqual{});
  return std::search(output.begin(), output.end(), searcher) != output.end();
}

void report_outcome(ToolRunResult result, const BuildSettings& settings) {
  if (!result) {
    print_launch_failure(result.error(), settings);
    return;
  }
  CompletedRun run = std::move(*result);
  run.stderr_bytes.release();  // never shown, so not kept while the report is made

  std::string storage;
  const std::string_view output = decode_utf8_lossy(run.stdout_bytes.view(), storage);
  if (holds_success_phrase(output)) {
    write_text({"\nFirmware succesfully updated to version ", settings.firmware_version,
                ". You may now disconnect your device\nfrom your computer, and delete this program.\n"});
  } else {
    write_text({support_opening, settings.support_address, ", and include the following message: \n\n ", output,
                ". \n\n Note: You may need to download and run `zadig`,available at ", settings.driver_tool_address,
                " to install the WinUSB driver.\n"});
  }
}

}  // namespace vantrel

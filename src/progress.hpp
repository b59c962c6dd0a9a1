#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// How far the flash has got, as the tool's own progress bars tell it.
namespace vantrel {

enum class FlashStage { erasing, writing };

struct FlashProgress {
  FlashStage stage;
  unsigned percent;  // 0 to 100
  bool operator==(const FlashProgress&) const = default;
};

// Reads dfu-util's progress bars out of its standard output, piece by piece
// as it arrives. A bar is a carriage return, the stage's name, a tab, the bar
// in brackets and the percentage, e.g. "\rErase   \t[====     ]  45%", with
// the byte count after it; the tool redraws it in place, and writes it one
// byte per call, so a bar may be split across any number of pieces.
class ProgressReader {
 public:
  // The last bar completed within `piece`, if any. Output that is not such a
  // bar gives nothing.
  std::optional<FlashProgress> read(std::string_view piece);

 private:
  std::optional<FlashProgress> take(char c);

  // The bytes since the last carriage return, while they can still be a bar.
  std::array<char, 96> frame_{};
  std::size_t length_ = 0;
  bool in_frame_ = false;
};

// The line shown for a progress in its forms, widest first (well under 40
// columns): with the warning not to disconnect while writing, then the stage
// and percentage alone, for a narrow console.
std::array<std::string, 2> progress_texts(FlashProgress progress);

}  // namespace vantrel

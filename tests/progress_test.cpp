#include "progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_transcripts.hpp"

namespace vantrel {
namespace {

std::vector<FlashProgress> bars(FlashStage stage, const std::vector<unsigned>& percents) {
  std::vector<FlashProgress> result;
  result.reserve(percents.size());
  for (unsigned percent : percents) result.push_back({stage, percent});
  return result;
}

// Joins the stages of a run in order; the left side is taken by value, so the caller's list stays
// as it was.
std::vector<FlashProgress> operator+(std::vector<FlashProgress> a, const std::vector<FlashProgress>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Transcript {
  const char* name;
  std::string_view output;
  std::vector<FlashProgress> bars;  // every bar, in order
};

// The tool's output as captured from real runs on the simulated device: a
// whole flash under Wine (CR LF line ends, one bar redrawn because a second
// had passed), and a native run whose device went away halfway through the
// download. Each is the standard output of
//   dfu-util -d 0483:df11 -a 0 -s 0x08000000 -D firmware.bin
// run beside the simulated libusb with the demo image as firmware.bin and
// VANTREL_SIM_SLOW=1 (and VANTREL_SIM_DISCONNECT_AFTER=53202, or
// VANTREL_SIM_NO_DEVICE=1 for the banner alone).
std::vector<Transcript> transcripts() {
  // The extra 15 between 13 and 17 is the redrawn bar; the writing stage has no such step.
  const std::vector<unsigned> under_wine = {0,  5,  9,  13, 15, 17, 21, 25, 28, 32, 36, 40, 44, 48,
                                            53, 57, 61, 65, 69, 73, 76, 80, 84, 88, 92, 96, 100};
  const std::vector<unsigned> full = {0,  5,  9,  13, 17, 21, 25, 28, 32, 36, 40, 44, 48,
                                      53, 57, 61, 65, 69, 73, 76, 80, 84, 88, 92, 96, 100};
  // Here the redrawn bar is the 30 between 28 and 32.
  const std::vector<unsigned> native_erase = {0,  5,  9,  13, 17, 21, 25, 28, 30, 32, 36, 40, 44, 48,
                                              53, 57, 61, 65, 69, 73, 76, 80, 84, 88, 92, 96, 100};
  return {
      {"whole flash under Wine", dfu_util_0_11_windows_flash_out,
       bars(FlashStage::erasing, under_wine) + bars(FlashStage::writing, full)},
      {"disconnected while writing", dfu_util_0_11_linux_disconnect_out,
       bars(FlashStage::erasing, native_erase) +
           bars(FlashStage::writing, {0, 5, 9, 13, 17, 21, 25, 28, 32, 36, 40, 44, 48})},
  };
}

TEST(ProgressReader, ReadsEveryBarOfARealRunArrivingByteByByte) {
  for (const auto& transcript : transcripts()) {
    SCOPED_TRACE(transcript.name);
    ProgressReader reader;
    std::vector<FlashProgress> seen;
    for (char c : transcript.output) {
      // The view covers just this one byte and the next step overwrites it, so the reader must
      // have copied whatever it still needs.
      if (auto progress = reader.read(std::string_view(&c, 1))) seen.push_back(*progress);
    }
    // Comparing whole lists also catches a bar reported twice or in the wrong order.
    EXPECT_EQ(seen, transcript.bars);
  }
}

TEST(ProgressReader, ABarSplitAtAnyOffsetIsReadOnceWhole) {
  for (const auto& transcript : transcripts()) {
    SCOPED_TRACE(transcript.name);
    const std::string_view output = transcript.output;
    // Where each bar ends: the offset just past the byte that completed it.
    std::vector<std::size_t> ends;
    // A first pass in single bytes finds the ends, since a bar is reported by the very read that
    // completes it.
    ProgressReader single;
    for (std::size_t i = 0; i < output.size(); ++i) {
      if (single.read(output.substr(i, 1))) ends.push_back(i + 1);
    }
    // Must hold before the loop below, which uses positions in one list as indexes into the other.
    ASSERT_EQ(ends.size(), transcript.bars.size());
    // Both ends are included, so one of the two pieces is empty at k = 0 and at the full length;
    // an empty piece gives no bar.
    for (std::size_t k = 0; k <= output.size(); ++k) {
      ProgressReader reader;
      const auto first = reader.read(output.substr(0, k));
      const auto second = reader.read(output.substr(k));
      std::size_t done = 0;  // bars that end within the first piece
      while (done < ends.size() && ends[done] <= k) ++done;
      // If the split falls inside the third bar, two bars are done: the first read gives the
      // second bar and the second read gives the last of the run. A bar that ends exactly at the
      // split belongs to the first piece.
      ASSERT_EQ(first, done == 0 ? std::nullopt : std::optional(transcript.bars[done - 1])) << "split at " << k;
      ASSERT_EQ(second, done == ends.size() ? std::nullopt : std::optional(transcript.bars.back())) << "split at " << k;
    }
  }
}

TEST(ProgressReader, OutputThatIsNoBarGivesNothing) {
  // Most rows differ from a readable bar in one detail, so each holds a single rule of the format
  // in place.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"the banner of a run without a device", std::string(dfu_util_0_11_linux_no_device_out)},
      {"a bar without its carriage return", "Download\t[==     ]  45%"},
      {"an upload bar", "\rUpload  \t[===      ]  50%"},
      {"a line end inside the bar", "\rErase   \t[==     ]  4\n5%"},
      {"another byte inside the brackets", "\rErase   \t[==x    ]  45%"},
      {"no space before the percentage", "\rErase   \t[==     ]45%"},
      {"no space after the name", "\rErase[==     ]  45%"},
      {"more than 100", "\rDownload\t[=======] 101%"},
      {"four digits", "\rDownload\t[=======] 0100%"},
      {"a percentage sign alone", "\r%"},
      {"a carriage return, then text", "Opening DFU capable USB device...\r\nDevice ID 0483:df11\r\n"},
      {"a line longer than any bar", "\rDownload\t[" + std::string(200, '=') + "]  50%"},
  };
  for (const auto& [name, output] : cases) {
    SCOPED_TRACE(name);
    // Each way of feeding gets a fresh reader, so nothing left over from one can hide a fault in
    // the other.
    ProgressReader whole;
    EXPECT_EQ(whole.read(output), std::nullopt);
    ProgressReader single;
    for (char c : output) EXPECT_EQ(single.read(std::string_view(&c, 1)), std::nullopt);
  }
}

TEST(ProgressReader, ABarAfterOutputThatIsNoBarIsRead) {
  ProgressReader reader;
  EXPECT_EQ(reader.read("\r" + std::string(500, 'x') + "% 12 bytes\rUpload  \t[=] 7%"), std::nullopt);
  // The same reader goes on: the carriage return starts a new line and drops the overlong text and
  // the upload bar before it. What follows the percentage sign does not matter.
  EXPECT_EQ(reader.read("\rDownload\t[=        ]   7%         6144 bytes"), (FlashProgress{FlashStage::writing, 7}));
}

TEST(ProgressText, NamesTheStageAndPercentageWellUnderFortyColumns) {
  using Forms = std::array<std::string, 2>;
  EXPECT_EQ(progress_texts({FlashStage::erasing, 0}), (Forms{"Erasing 0%", "Erasing 0%"}));
  EXPECT_EQ(progress_texts({FlashStage::erasing, 45}), (Forms{"Erasing 45%", "Erasing 45%"}));
  EXPECT_EQ(progress_texts({FlashStage::writing, 73}), (Forms{"Writing 73%, do not disconnect", "Writing 73%"}));
  EXPECT_EQ(progress_texts({FlashStage::writing, 100}), (Forms{"Writing 100%, do not disconnect", "Writing 100%"}));
  for (unsigned percent = 0; percent <= 100; ++percent) {
    for (auto stage : {FlashStage::erasing, FlashStage::writing}) {
      const auto forms = progress_texts({stage, percent});
      EXPECT_LE(forms[0].size(), 32u);
      // The narrow form fits a console of 20 columns.
      EXPECT_LT(forms[1].size(), 20u);
    }
  }
}

}  // namespace
}  // namespace vantrel

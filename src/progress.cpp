#include "progress.hpp"

namespace vantrel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The stages the fixed command line goes through; an upload bar or any other
// name is not read.
std::optional<FlashStage> stage_named(std::string_view name) {
  if (name == "Erase") return FlashStage::erasing;
  if (name == "Download") return FlashStage::writing;
  return std::nullopt;
}

// `frame`: what followed the carriage return, up to and including a '%'.
std::optional<FlashProgress> parse_bar(std::string_view frame) {
  std::size_t at = 0;
  while (at < frame.size() && is_letter(frame[at])) ++at;
  const auto stage = stage_named(frame.substr(0, at));
  if (!stage) return std::nullopt;
  // The name is padded to a common width with spaces, then a tab.
  const std::size_t name_end = at;
  while (at < frame.size() && (frame[at] == ' ' || frame[at] == '\t')) ++at;
  if (at == name_end || at == frame.size() || frame[at] != '[') return std::nullopt;
  ++at;
  while (at < frame.size() && (frame[at] == '=' || frame[at] == ' ')) ++at;
  if (at == frame.size() || frame[at] != ']') return std::nullopt;
  ++at;
  const std::size_t bar_end = at;
  while (at < frame.size() && frame[at] == ' ') ++at;
  if (at == bar_end) return std::nullopt;
  const std::size_t digits = frame.size() - 1 - at;  // the '%' ends the frame
  if (digits == 0 || digits > 3) return std::nullopt;
  unsigned percent = 0;
  for (; at + 1 < frame.size(); ++at) {
    if (!is_digit(frame[at])) return std::nullopt;
    percent = percent * 10 + static_cast<unsigned>(frame[at] - '0');
  }
  if (percent > 100) return std::nullopt;
  return FlashProgress{*stage, percent};
}

}  // namespace

std::optional<FlashProgress> ProgressReader::take(char c) {
  if (c == '\r') {
    in_frame_ = true;
    length_ = 0;
    return std::nullopt;
  }
  if (!in_frame_) return std::nullopt;
  // A line end, or more bytes than a bar has, is not a bar; the next carriage
  // return may start one.
  if (c == '\n' || length_ == frame_.size()) {
    in_frame_ = false;
    return std::nullopt;
  }
  frame_[length_++] = c;
  if (c != '%') return std::nullopt;
  // A bar has one percent sign; what follows it up to the next carriage
  // return is its byte count or other text.
  in_frame_ = false;
  return parse_bar(std::string_view(frame_.data(), length_));
}

std::optional<FlashProgress> ProgressReader::read(std::string_view piece) {
  std::optional<FlashProgress> last;
  for (char c : piece) {
    if (auto progress = take(c)) last = progress;
  }
  return last;
}

std::array<std::string, 2> progress_texts(FlashProgress progress) {
  std::string text = progress.stage == FlashStage::erasing ? "Erasing " : "Writing ";
  text += std::to_string(progress.percent);
  text += '%';
  std::string full = text;
  if (progress.stage == FlashStage::writing) full += ", do not disconnect";
  return {std::move(full), std::move(text)};
}

}  // namespace vantrel

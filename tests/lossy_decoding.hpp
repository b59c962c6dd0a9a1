#pragma once

#include <string>
#include <string_view>

#include "text.hpp"

// The updater's lossy decoding of another program's output, as one text: the
// view points into `bytes` when they are valid UTF-8, else into `storage`.
namespace vantrel::test {

inline std::string_view decode_utf8_lossy(std::string_view bytes, std::string& storage) {
  if (is_valid_utf8(bytes)) return bytes;
  storage.clear();
  decode_utf8_lossy_in_pieces(bytes, [&storage](std::string_view piece) { storage += piece; });
  return storage;
}

}  // namespace vantrel::test

#pragma once

#include <cstdint>
#include <cstring>

// Sixteen bytes side by side, as the compiler's vector extension offers them
// (SSE2 on x86-64, whichever unit the target has elsewhere), for the scans
// over the tool's whole output.
namespace vantrel {

using Bytes16 = unsigned char __attribute__((vector_size(16)));
// What a comparison of two Bytes16 gives: all ones where it holds.
using Mask16 = signed char __attribute__((vector_size(16)));

inline Bytes16 load16(const unsigned char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline bool any_set(Mask16 mask) {
  std::uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

}  // namespace vantrel

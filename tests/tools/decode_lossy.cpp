// Decodes records as the outcome judgement decodes the tool's output, for a
// comparison with an independent decoder. Input file: records of a 4-byte
// little-endian length and that many bytes. Output file: the same framing
// around each decoded text, then one byte, 1 when the record holds the
// success phrase.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "lossy_decoding.hpp"
#include "outcome.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream out(argv[2], std::ios::binary);
  std::size_t at = 0;
  while (at + 4 <= data.size()) {
    std::uint32_t length = 0;
    for (int k = 0; k < 4; ++k)
      length |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + k])) << (8 * k);
    at += 4;
    const std::string_view record(data.data() + at, length);
    at += length;
    std::string storage;
    const std::string_view text = vantrel::test::decode_utf8_lossy(record, storage);
    const auto size = static_cast<std::uint32_t>(text.size());
    for (int k = 0; k < 4; ++k) out.put(static_cast<char>((size >> (8 * k)) & 0xff));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.put(vantrel::holds_success_phrase(record) ? 1 : 0);
  }
  return out.good() ? 0 : 1;
}

#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

// The lossy decoding of a long text on several threads. The text is cut into
// parts where no character or ill-formed sequence reaches across, so that its
// decoding is the decodings of its parts one after the other; each part is
// decoded on a worker thread into a buffer of its own, and the buffers are
// handed on in order, on the calling thread, while the next parts decode.
// The workers start once for the whole text (a thread costs about 0.1 ms to
// start on a virtual machine) and take turns between two parts each.
namespace vantrel {

struct ParallelDecoding {
  std::size_t workers = 0;    // 0: on the calling thread alone
  std::size_t part_size = 0;  // input bytes per part (a cut may move up to 3 bytes on)
};

// How a text of `size` bytes is decoded with `processors` processors: on the
// calling thread below parallel_decoding_threshold or with one processor,
// where threads would cost more than they save; else with up to eight workers
// and parts small enough that the buffers of all of them (at most three bytes
// per input byte, two parts per worker) stay within a fifth of the text.
inline constexpr std::size_t parallel_decoding_threshold = 16 * 1024 * 1024;
ParallelDecoding parallel_decoding_for(std::size_t size, unsigned processors);

// What decode_utf8_lossy_in_pieces hands on, in pieces of at most
// decoded_piece_size bytes that end at character boundaries. `sink` is called
// on the calling thread only. Where a worker thread or a part's buffer cannot
// be had, the decoding goes on without it.
void decode_utf8_lossy_in_parallel(std::string_view bytes, const std::function<void(std::string_view)>& sink,
                                   ParallelDecoding how);
// The same, as parallel_decoding_for chooses for this process's processors.
void decode_utf8_lossy_in_parallel(std::string_view bytes, const std::function<void(std::string_view)>& sink);

}  // namespace vantrel

#include "parallel_decoding.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "byte_vectors.hpp"
#include "text.hpp"
#include "worker_thread.hpp"

namespace vantrel {
namespace {

// Where a part that starts at `from` ends: about `size` bytes on, where the
// decodings of the parts one after the other are the decoding of the whole.
std::size_t part_end(std::string_view bytes, std::size_t from, std::size_t size) {
  return utf8_cut_at_or_after(bytes, size < bytes.size() - from ? from + size : bytes.size());
}

struct FreeBlock {
  void operator()(char* block) const { std::free(block); }
};

// One part's place: the calling thread fills in the input and posts `ready`,
// the worker decodes it into `out` and posts `done`; `stop` instead of an
// input ends the worker.
struct Slot {
  std::string_view input;
  std::unique_ptr<char, FreeBlock> out;  // lossy_decoding_room(input.size()) bytes
  std::size_t used = 0;
  bool stop = false;
  os::Semaphore ready, done;
};

// A worker takes turns between its two slots, as the parts come to them.
struct Worker {
  Slot* slots[2] = {nullptr, nullptr};
  os::WorkerThread thread;
};

void work(void* argument) {
  Worker& worker = *static_cast<Worker*>(argument);
  for (std::size_t turn = 0;; ++turn) {
    Slot& slot = *worker.slots[turn % 2];
    slot.ready.wait();
    if (slot.stop) return;
    slot.used = decode_utf8_lossy_into(slot.input, slot.out.get());
    slot.done.post();
  }
}

void hand_on(const Slot& slot, const std::function<void(std::string_view)>& sink) {
  std::string_view rest(slot.out.get(), slot.used);
  while (!rest.empty()) {
    const std::size_t length = complete_utf8_prefix(rest.substr(0, decoded_piece_size));
    sink(rest.substr(0, length));
    rest.remove_prefix(length);
  }
}

// The slots and the workers that serve them: 2 * count slots, slot k served by
// worker k % count, so that part j goes to slot j % (2 * count) and each
// worker decodes every count-th part in turn.
class Crew {
 public:
  explicit Crew(std::size_t count) : count_(count), slots_(new Slot[2 * count]), workers_(new Worker[count]) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    if (started_ == 0) return;
    for (std::size_t k = 0; k < 2 * count_; ++k) {
      slots_[k].stop = true;
      slots_[k].ready.post();
    }
    for (std::size_t w = 0; w < started_; ++w) workers_[w].thread.join();
  }

  // Buffers from malloc and the system's semaphores and threads: where one
  // cannot be had, the caller decodes alone instead.
  bool start(std::size_t room) {
    for (std::size_t k = 0; k < 2 * count_; ++k) {
      slots_[k].out.reset(static_cast<char*>(std::malloc(room)));
      if (!slots_[k].out || !slots_[k].ready.make() || !slots_[k].done.make()) return false;
    }
    // The workers read which vector width the processor has; it is looked up
    // here, before them, and never written again.
    has_wide_vectors();
    for (std::size_t w = 0; w < count_; ++w) {
      workers_[w].slots[0] = &slots_[w];
      workers_[w].slots[1] = &slots_[w + count_];
      if (!workers_[w].thread.start(work, &workers_[w])) return false;
      ++started_;
    }
    return true;
  }

  std::size_t slot_count() const { return 2 * count_; }
  Slot& slot(std::size_t k) { return slots_[k]; }

 private:
  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<Worker[]> workers_;  // goes first: its threads end before the slots go
  std::size_t started_ = 0;
};

}  // namespace

ParallelDecoding parallel_decoding_for(std::size_t size, unsigned processors) {
  if (size < parallel_decoding_threshold || processors < 2) return {};
  const std::size_t workers = std::min<std::size_t>(processors, 8);
  // 2 * workers buffers of three bytes per input byte: a fifth of the text.
  // Larger parts than max_part bring no more speed, smaller ones more turns.
  constexpr std::size_t min_part = 64 * 1024, max_part = 2 * 1024 * 1024;
  return {workers, std::clamp<std::size_t>(size / (2 * workers * 3 * 5), min_part, max_part)};
}

void decode_utf8_lossy_in_parallel(std::string_view bytes, const std::function<void(std::string_view)>& sink,
                                   ParallelDecoding how) {
  const std::size_t part_size = std::max<std::size_t>(how.part_size, 1);
  if (how.workers == 0 || bytes.size() <= part_size) {
    decode_utf8_lossy_in_pieces(bytes, sink);
    return;
  }
  {
    Crew crew(how.workers);
    if (crew.start(lossy_decoding_room(part_size + 3))) {
      std::size_t next = 0, given = 0;
      const auto give = [&](Slot& slot) {
        if (next == bytes.size()) return;
        const std::size_t end = part_end(bytes, next, part_size);
        slot.input = bytes.substr(next, end - next);
        next = end;
        ++given;
        slot.ready.post();
      };
      for (std::size_t k = 0; k < crew.slot_count(); ++k) give(crew.slot(k));
      // Part j is in slot j % slot_count; once handed on, the slot takes the
      // part slot_count places on, until none is left.
      for (std::size_t j = 0; j < given; ++j) {
        Slot& slot = crew.slot(j % crew.slot_count());
        slot.done.wait();
        hand_on(slot, sink);
        give(slot);
      }
      return;
    }
  }
  decode_utf8_lossy_in_pieces(bytes, sink);
}

void decode_utf8_lossy_in_parallel(std::string_view bytes, const std::function<void(std::string_view)>& sink) {
  decode_utf8_lossy_in_parallel(bytes, sink, parallel_decoding_for(bytes.size(), os::available_processors()));
}

}  // namespace vantrel

#pragma once

#include <cstdint>
#include <expected>

#include "error.hpp"

// Threads for work that splits into parts sharing nothing while they run (the
// scan and the decoding of a long report, part by part), as the operating
// system offers them. Everything else in the updater runs on its one main
// thread.
namespace vantrel::os {

// One thread running one task; its one owner waits for its end, at the latest
// when the WorkerThread goes.
class WorkerThread {
 public:
  using Task = void (*)(void* argument);

  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() { join(); }

  // Runs task(argument) on a new thread with a small stack (the tasks call
  // nothing deep). When no thread can be made the caller does the work itself.
  std::expected<void, Error> start(Task task, void* argument);
  // Waits for the task's end; nothing when no task runs.
  void join();

 private:
  // What the platform layer's thread entry calls.
  friend void run_worker_task(WorkerThread& thread) { thread.task_(thread.argument_); }

  // The thread is handed its WorkerThread, which cannot move while it runs.
  Task task_ = nullptr;
  void* argument_ = nullptr;
  std::uintptr_t native_ = 0;
  bool running_ = false;
};

// A counting semaphore, starting at zero: one thread posts, another waits for
// the post. Waiting and posting order what the two threads wrote before.
class Semaphore {
 public:
  Semaphore() = default;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Asks the system for it; none of the calls below before this one succeeds.
  std::expected<void, Error> make();
  void post();
  void wait();

 private:
  void* native_ = nullptr;  // the system's semaphore: a sem_t on the heap, or a HANDLE
};

// Runs task(context, k) for every k below `count` side by side: k = 0 on the
// calling thread, the others each on a worker thread of its own, or on the
// calling thread where no thread can be had. Returns when all have ended.
void run_side_by_side(std::size_t count, void (*task)(void* context, std::size_t k), void* context);

// How many processors this process may run on; at least 1.
unsigned available_processors();

}  // namespace vantrel::os

/*
 * Fans one task out over numbered parts, giving every thread its argument in an array slot that
 * outlives the thread.
 */
#include "worker_thread.hpp"

#include <memory>

namespace vantrel::os {

void run_side_by_side(std::size_t count, void (*task)(void* context, std::size_t k), void* context) {
  struct Job {
    void (*task)(void*, std::size_t);
    void* context;
    std::size_t k;
  };
  const std::unique_ptr<Job[]> jobs(new Job[count]);
  const std::unique_ptr<WorkerThread[]> threads(new WorkerThread[count]);  // goes first: joins before the jobs go
  // Slot 0 of both arrays stays unused, so index and part number agree.
  for (std::size_t k = 1; k < count; ++k) {
    jobs[k] = {task, context, k};
    const auto run = [](void* argument) {
      const Job& job = *static_cast<const Job*>(argument);
      job.task(job.context, job.k);
    };
    // A part that gets no thread runs to its end here before the next thread is started.
    if (!threads[k].start(run, &jobs[k])) task(context, k);
  }
  task(context, 0);
  for (std::size_t k = 1; k < count; ++k) threads[k].join();
}

}  // namespace vantrel::os

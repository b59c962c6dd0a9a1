// Worker threads on POSIX systems. With glibc 2.34 and later the thread
// functions are part of libc itself, so the updater needs no other library.
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "worker_thread.hpp"

namespace vantrel::os {
namespace {

// The tasks keep their buffers on the heap; the default stack is the stack
// limit (often 8 MiB of address space per thread).
constexpr std::size_t stack_size = 256 * 1024;

// pthread_create's entry signature; the thread is handed its WorkerThread.
void* run_thread(void* thread) {
  run_worker_task(*static_cast<WorkerThread*>(thread));
  return nullptr;
}

}  // namespace

std::expected<void, Error> WorkerThread::start(Task task, void* argument) {
  join();
  pthread_attr_t attributes;
  if (const int failure = pthread_attr_init(&attributes); failure != 0) return std::unexpected(Error::system(failure));
  // A size the system refuses leaves the default, which works as well.
  pthread_attr_setstacksize(&attributes, stack_size);
  task_ = task, argument_ = argument;
  pthread_t thread{};
  const int failure = pthread_create(&thread, &attributes, run_thread, this);
  pthread_attr_destroy(&attributes);
  if (failure != 0) return std::unexpected(Error::system(failure));
  static_assert(sizeof thread <= sizeof native_);
  std::memcpy(&native_, &thread, sizeof thread);
  running_ = true;
  return {};
}

void WorkerThread::join() {
  if (!running_) return;
  pthread_t thread{};
  std::memcpy(&thread, &native_, sizeof thread);
  // Fails only for a thread that is not joinable, which this one is until here.
  pthread_join(thread, nullptr);
  running_ = false;
}

Semaphore::~Semaphore() {
  if (native_ == nullptr) return;
  auto* semaphore = static_cast<sem_t*>(native_);
  sem_destroy(semaphore);
  delete semaphore;
}

std::expected<void, Error> Semaphore::make() {
  // A sem_t must not move once initialised, so it lives on the heap.
  auto semaphore = std::make_unique<sem_t>();
  if (sem_init(semaphore.get(), 0, 0) != 0) return std::unexpected(Error::system(errno));
  native_ = semaphore.release();
  return {};
}

// sem_post fails only when the count would pass SEM_VALUE_MAX; the updater
// posts each semaphore at most twice before it is waited for.
void Semaphore::post() { sem_post(static_cast<sem_t*>(native_)); }

void Semaphore::wait() {
  // A signal handler that returns interrupts the wait (EINTR).
  while (sem_wait(static_cast<sem_t*>(native_)) != 0 && errno == EINTR) {
  }
}

unsigned available_processors() {
  // The processors of the affinity mask, which a container's or the user's
  // CPU limit narrows; sysconf would count every processor of the machine.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace vantrel::os

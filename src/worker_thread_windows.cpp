// Worker threads on Windows, straight from the system (the C++ library's
// threads would link the POSIX thread emulation). The tasks call nothing of
// the C runtime but memcpy, so CreateThread does rather than _beginthreadex.
#include <windows.h>

#include <bit>
#include <climits>

#include "worker_thread.hpp"

namespace vantrel::os {
namespace {

// Reserved, not committed: the tasks keep their buffers on the heap.
constexpr SIZE_T stack_size = 256 * 1024;

// CreateThread's entry signature; the thread is handed its WorkerThread.
DWORD WINAPI run_thread(LPVOID thread) {
  run_worker_task(*static_cast<WorkerThread*>(thread));
  return 0;
}

}  // namespace

std::expected<void, Error> WorkerThread::start(Task task, void* argument) {
  join();
  task_ = task, argument_ = argument;
  const HANDLE thread = CreateThread(nullptr, stack_size, run_thread, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return std::unexpected(Error::system(static_cast<std::int32_t>(GetLastError())));
  native_ = reinterpret_cast<std::uintptr_t>(thread);
  running_ = true;
  return {};
}

void WorkerThread::join() {
  if (!running_) return;
  const auto thread = reinterpret_cast<HANDLE>(native_);
  // Fails only for a handle that is not a thread's, which this one is.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  running_ = false;
}

Semaphore::~Semaphore() {
  if (native_ != nullptr) CloseHandle(native_);
}

std::expected<void, Error> Semaphore::make() {
  const HANDLE semaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  if (semaphore == nullptr) return std::unexpected(Error::system(static_cast<std::int32_t>(GetLastError())));
  native_ = semaphore;
  return {};
}

// Both fail only for a handle that is not a semaphore's, which this one is.
void Semaphore::post() { ReleaseSemaphore(native_, 1, nullptr); }
void Semaphore::wait() { WaitForSingleObject(native_, INFINITE); }

unsigned available_processors() {
  // The processors of the process's affinity mask (of its processor group).
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) == 0) return 1;
  const int count = std::popcount(static_cast<std::uint64_t>(process_mask));
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace vantrel::os

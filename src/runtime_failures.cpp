// Failures inside the C++ runtime and its standard library end in the
// updater's fatal stop (report on standard error, exit status 101), never in
// the library's own abort ("terminate called after throwing ...", exit 134 or
// 3). The definitions here take the place of the library's at link time: this
// file is linked into the updaters as an object of its own, not into the unit
// tests, whose framework relies on exceptions being thrown.
//
// Nothing in the updater catches an exception, so a thrown one could only end
// in std::terminate. Failing at once where the library would throw says what
// happened, and it also keeps the library's exception classes and machinery
// and its demangling terminate handler out of the executable.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "console.hpp"
#include "memory_failure.hpp"
#include "runtime_failures.hpp"

namespace vantrel {
namespace {

// Memory held back from the start and given back when memory has run out, so
// that a step's own stop still has the little it needs for its text. In a
// tiny address space even this may not be had; the fatal stop's report
// itself needs no memory of its own.
constexpr std::size_t reserve_size = 64 * 1024;
void* emergency_reserve = std::malloc(reserve_size);

[[noreturn]] void library_failure(std::string_view kind, const char* what,
                                  std::source_location where = std::source_location::current()) {
  std::string message(standard_library_failure_text);
  message += kind;
  if (what != nullptr && *what != '\0') {
    message += ": ";
    message += what;
  }
  fatal_stop(message, where);
}

}  // namespace

[[noreturn]] void out_of_memory(std::size_t size, std::source_location where) {
  std::free(std::exchange(emergency_reserve, nullptr));
  stop_step_out_of_memory();
  // Built without the heap: when the reserve could not be had at the start,
  // nothing was given back, and a string here would ask for memory again and
  // land here again, without end.
  constexpr std::string_view unknown_size = "the memory asked for";
  std::array<char, out_of_memory_text.size() + 32> message{};
  char* end = std::copy(out_of_memory_text.begin(), out_of_memory_text.end(), message.data());
  if (size != 0) {
    end = std::to_chars(end, message.data() + message.size(), size).ptr;
    constexpr std::string_view bytes = " bytes";
    end = std::copy(bytes.begin(), bytes.end(), end);
  } else {
    end = std::copy(unknown_size.begin(), unknown_size.end(), end);
  }
  fatal_stop(std::string_view(message.data(), static_cast<std::size_t>(end - message.data())), where);
}

}  // namespace vantrel

// The replaceable allocation functions: the system's allocator, and the fatal
// stop where the library would throw std::bad_alloc.
void* operator new(std::size_t size) {
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) vantrel::out_of_memory(size);
  return block;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

// The helpers through which the library's inline code throws (all of those in
// its functexcept.o, so that the library's object is never linked beside these).
namespace std {

void __throw_bad_exception() { vantrel::library_failure("bad_exception", nullptr); }
void __throw_bad_alloc() { vantrel::out_of_memory(0); }
void __throw_bad_array_new_length() { vantrel::library_failure("bad_array_new_length", nullptr); }
void __throw_bad_cast() { vantrel::library_failure("bad_cast", nullptr); }
void __throw_bad_typeid() { vantrel::library_failure("bad_typeid", nullptr); }
void __throw_logic_error(const char* what) { vantrel::library_failure("logic_error", what); }
void __throw_domain_error(const char* what) { vantrel::library_failure("domain_error", what); }
void __throw_invalid_argument(const char* what) { vantrel::library_failure("invalid_argument", what); }
void __throw_length_error(const char* what) { vantrel::library_failure("length_error", what); }
void __throw_out_of_range(const char* what) { vantrel::library_failure("out_of_range", what); }
void __throw_runtime_error(const char* what) { vantrel::library_failure("runtime_error", what); }
void __throw_range_error(const char* what) { vantrel::library_failure("range_error", what); }
void __throw_overflow_error(const char* what) { vantrel::library_failure("overflow_error", what); }
void __throw_underflow_error(const char* what) { vantrel::library_failure("underflow_error", what); }
void __throw_bad_function_call() { vantrel::library_failure("bad_function_call", nullptr); }

// The library formats this one with %s and %zu only (and %% for a percent sign).
void __throw_out_of_range_fmt(const char* format, ...) {
  std::string what;
  va_list arguments;
  va_start(arguments, format);
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      what += va_arg(arguments, const char*);
      ++p;
    } else if (p[0] == '%' && p[1] == 'z' && p[2] == 'u') {
      what += std::to_string(va_arg(arguments, std::size_t));
      p += 2;
    } else if (p[0] == '%' && p[1] == '%') {
      what += '%';
      ++p;
    } else {
      what += *p;
    }
  }
  va_end(arguments);
  vantrel::library_failure("out_of_range", what.c_str());
}

}  // namespace std

// The handler that std::terminate calls unless the program installs another.
// The library's own prints the exception's demangled type and aborts; naming
// the exception would link its exception bookkeeping (thread-local storage,
// and with it the thread library on Windows), so this one says what happened
// in general.
namespace __gnu_cxx {
// The library's own name, which this definition replaces at link time.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
void __verbose_terminate_handler() { vantrel::fatal_stop(vantrel::terminate_text); }
}  // namespace __gnu_cxx

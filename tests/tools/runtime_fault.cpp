// Makes the C++ runtime fail in one of the ways that the updater's own
// handlers (src/runtime_failures.cpp, linked in as into the updater) turn into
// the fatal stop. Compiled with exceptions, so that a thrown exception really
// travels to std::terminate.
//   memory N   an allocation of 2^N bytes, more than the system can supply
//   length N   a vector asked to grow N beyond its largest size
//   at N       a three-letter string read at position N
//   terminate  std::terminate called
//   throw      an exception that nothing catches
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

// An exception out of main is one of the faults this program makes on purpose.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  vantrel::os::initialize_process();
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  // From the command line, so that the compiler cannot see the fault coming.
  const std::size_t number = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 0;
  if (mode == "memory") {
    void* block = ::operator new (std::size_t{1} << number);
    ::operator delete(block);
  } else if (mode == "length") {
    std::vector<int> numbers;
    numbers.reserve(numbers.max_size() + number);
  } else if (mode == "at") {
    const std::string text = "abc";
    return text.at(number);
  } else if (mode == "terminate") {
    std::terminate();
  } else if (mode == "throw") {
    throw std::bad_exception();
  }
  return 2;
}

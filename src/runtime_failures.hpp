#pragma once

#include <cstddef>
#include <source_location>
#include <string_view>

// How failures inside the C++ runtime and its standard library end: in the
// fatal stop, with a failure message that says what happened
// (runtime_failures.cpp, linked into the updaters).
namespace vantrel {

inline constexpr std::string_view out_of_memory_text = "out of memory: the system could not supply ";
inline constexpr std::string_view standard_library_failure_text = "failure inside the C++ standard library: ";
inline constexpr std::string_view terminate_text =
    "the C++ runtime called terminate: an exception was not handled, or it left a function that must not throw";

// Gives back the memory held for this case and stops fatally; `size` is the
// request that could not be met (0 where the library does not say).
[[noreturn]] void out_of_memory(std::size_t size, std::source_location where = std::source_location::current());

}  // namespace vantrel

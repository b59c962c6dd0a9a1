#pragma once

#include <source_location>

// Memory running out inside a step that counts it as one of its own failures.
// Elsewhere it ends in the allocation functions' fatal stop
// (runtime_failures.cpp), which names the allocation; while a step holds a
// StepOutOfMemory, it ends in that step's own fatal stop instead, named at the
// step's position.
namespace vantrel {

// Ends the process as the step's failure at `where`; never returns.
using OutOfMemoryStop = void (*)(std::source_location where);

class StepOutOfMemory {
 public:
  StepOutOfMemory(OutOfMemoryStop stop, std::source_location where);
  ~StepOutOfMemory();
  StepOutOfMemory(const StepOutOfMemory&) = delete;
  StepOutOfMemory& operator=(const StepOutOfMemory&) = delete;

 private:
  OutOfMemoryStop stop_before_;
  std::source_location where_before_;
};

// Called by the allocation functions once memory has run out: the fatal stop
// of the step under way, if one counts it as its failure; returns otherwise.
void stop_step_out_of_memory();

}  // namespace vantrel

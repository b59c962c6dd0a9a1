#include "memory_failure.hpp"

namespace vantrel {
namespace {

OutOfMemoryStop step_stop = nullptr;
std::source_location step_position;

}  // namespace

StepOutOfMemory::StepOutOfMemory(OutOfMemoryStop stop, std::source_location where)
    : stop_before_(step_stop), where_before_(step_position) {
  step_stop = stop;
  step_position = where;
}

StepOutOfMemory::~StepOutOfMemory() {
  step_stop = stop_before_;
  step_position = where_before_;
}

void stop_step_out_of_memory() {
  if (step_stop == nullptr) return;
  // Once: memory running out again while the step's report is made ends in
  // the allocation functions' own stop.
  const OutOfMemoryStop stop = step_stop;
  step_stop = nullptr;
  stop(step_position);
}

}  // namespace vantrel

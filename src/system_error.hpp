#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"

// What the operating system says about one of its error codes.
namespace vantrel::os {

ErrorClass system_error_class(std::int32_t code);
std::string system_message_text(std::int32_t code);

// The code of the system's error for memory that it could not supply.
std::int32_t out_of_memory_code();

// The system's error for `code`, with its class and the system's message text.
inline Error system_error(std::int32_t code) {
  return Error::system(code, system_error_class(code), system_message_text(code));
}

}  // namespace vantrel::os

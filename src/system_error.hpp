#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"

// What the operating system says about one of its error codes.
namespace vantrel::os {

ErrorClass system_error_class(std::int32_t code);
std::string system_message_text(std::int32_t code);

}  // namespace vantrel::os

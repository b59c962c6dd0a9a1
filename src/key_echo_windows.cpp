// The key echo on Windows: the console echoes typed keys only while
// ReadConsoleW reads them, so a line drawn meanwhile stays where it is.
#include "key_echo.hpp"

namespace vantrel::os {

void stop_key_echo() {}
void resume_key_echo() {}

}  // namespace vantrel::os

// The key echo on Windows: the console echoes typed keys only while
// ReadConsoleW reads them, so a line drawn meanwhile stays where it is.
#include "key_echo.hpp"

namespace vantrel::os {

bool stop_key_echo(std::size_t) { return true; }
void resume_key_echo() {}
bool line_taken_by_stop() { return false; }

}  // namespace vantrel::os

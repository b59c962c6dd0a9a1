#pragma once

#include <optional>
#include <string>
#include <string_view>

// UTF-8 to the UTF-16 of Windows' wide-character calls, done by the system's
// own converter; it refuses ill-formed input. The way back is utf16_to_utf8 of
// text.hpp, the one conversion for both systems.
namespace vantrel::os {

std::optional<std::wstring> utf8_to_utf16(std::string_view bytes);

}  // namespace vantrel::os

#pragma once

#include <optional>
#include <string>
#include <string_view>

// Conversions between UTF-8 and the UTF-16 of Windows' wide-character calls,
// done by the system's own converters. Both refuse ill-formed input.
namespace vantrel::os {

std::optional<std::wstring> utf8_to_utf16(std::string_view bytes);
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view units);

}  // namespace vantrel::os

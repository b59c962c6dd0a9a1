#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// The extended-length form of an absolute Windows path, so that no path-length
// limit applies: "\\?\" before a drive path, "\\?\UNC\" in place of the two
// leading backslashes of a network path; a path already in a device or
// extended form stays as it is.
std::u16string extended_length_form(std::u16string_view absolute_path);

}  // namespace vantrel

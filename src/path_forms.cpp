/*
 * Picks a path's prefix from its opening characters alone, without asking the system.
 */
#include "path_forms.hpp"

namespace vantrel {

std::u16string extended_length_form(std::u16string_view absolute_path) {
  if (absolute_path.starts_with(u"\\\\?\\") || absolute_path.starts_with(u"\\\\.\\") ||
      absolute_path.starts_with(u"\\??\\")) {
    return std::u16string(absolute_path);
  }
  if (absolute_path.starts_with(u"\\\\")) {
    std::u16string unc = u"\\\\?\\UNC\\";
    // \\server\share becomes \\?\UNC\server\share.
    unc += absolute_path.substr(2);
    return unc;
  }
  std::u16string drive = u"\\\\?\\";
  drive += absolute_path;
  return drive;
}

}  // namespace vantrel

/*
 * Checks the rewriting of full Windows paths into their extended-length form, with one expected
 * result for each kind of path.
 */
#include "path_forms.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(ExtendedLengthForm, DrivesNetworkPathsAndPathsAlreadyExtended) {
  struct Case {
    std::u16string full;
    std::u16string extended;
  };
  const Case cases[] = {
      {u"C:\\Users\\me\\Downloads\\firmware.bin", u"\\\\?\\C:\\Users\\me\\Downloads\\firmware.bin"},
      {u"Z:\\tmp\\dfu-util.exe", u"\\\\?\\Z:\\tmp\\dfu-util.exe"},
      {u"\\\\server\\share\\dir\\firmware.bin", u"\\\\?\\UNC\\server\\share\\dir\\firmware.bin"},
      {u"\\\\?\\C:\\very\\long\\firmware.bin", u"\\\\?\\C:\\very\\long\\firmware.bin"},
      {u"\\\\?\\UNC\\server\\share\\firmware.bin", u"\\\\?\\UNC\\server\\share\\firmware.bin"},
      {u"\\\\.\\pipe\\name", u"\\\\.\\pipe\\name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extended_length_form(c.full), c.extended);
  }
}

}  // namespace
}  // namespace vantrel

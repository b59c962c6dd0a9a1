/*
 * Pins down the two ways an error is written out, a short text for messages and a one-line detail
 * form with quoted fields, and checks that errors made from a system code carry a class and a
 * trimmed message.
 */
#include "error.hpp"

#include "system_error.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(ErrorForms, TextAndDetailForms) {
  const Error missing = Error::system(2, ErrorClass::NotFound, "File not found.");
  EXPECT_EQ(text_form(missing), "File not found. (os error 2)");
  EXPECT_EQ(detail_form(missing), "System error { code: 2, class: NotFound, message: \"File not found.\" }");

  // The code is signed and printed with its minus sign.
  const Error negative = Error::system(-1073741819, ErrorClass::Other, "x");
  EXPECT_EQ(text_form(negative), "x (os error -1073741819)");

  const Error own = Error::own(ErrorClass::InvalidData, "stream did not contain valid UTF-8");
  EXPECT_EQ(text_form(own), "stream did not contain valid UTF-8");
  EXPECT_EQ(detail_form(own), "Own error { class: InvalidData, message: \"stream did not contain valid UTF-8\" }");
}

TEST(ErrorForms, DetailFormStaysOnOneLine) {
  // Quote, backslash and control characters get escaped, 0x01 in hexadecimal, while the two UTF-8
  // bytes of é pass unchanged.
  const Error awkward = Error::system(5, ErrorClass::PermissionDenied, "say \"no\"\\\r\n\t\x01 \xc3\xa9");
  EXPECT_EQ(
      detail_form(awkward),
      "System error { code: 5, class: PermissionDenied, message: \"say \\\"no\\\"\\\\\\r\\n\\t\\x01 \xc3\xa9\" }");
}

TEST(SystemErrors, CarryTheirClassAndTheSystemsText) {
  const Error error = os::system_error(2);
  EXPECT_TRUE(error.is_system());
  EXPECT_EQ(error.error_class, ErrorClass::NotFound);
  EXPECT_FALSE(error.message.empty());
  // Compared with the lookup itself, because the wording differs between systems and languages.
  EXPECT_EQ(error.message, os::system_message_text(2));
  EXPECT_NE(error.message.back(), '\n');
  EXPECT_NE(error.message.back(), '\r');
}

}  // namespace
}  // namespace vantrel

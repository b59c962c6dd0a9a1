#include "error.hpp"

#include "system_error.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

Error system_error(std::int32_t code, ErrorClass error_class, std::string message) {
  return Error{Error::Origin::system, code, error_class, std::move(message)};
}

TEST(ErrorForms, TextAndDetailForms) {
  const Error missing = system_error(2, ErrorClass::NotFound, "File not found.");
  EXPECT_EQ(text_form(missing), "File not found. (os error 2)");
  EXPECT_EQ(detail_form(missing), "System error { code: 2, class: NotFound, message: \"File not found.\" }");

  const Error negative = system_error(-1073741819, ErrorClass::Other, "x");
  EXPECT_EQ(text_form(negative), "x (os error -1073741819)");

  const Error own = Error::own(ErrorClass::InvalidData, "stream did not contain valid UTF-8");
  EXPECT_EQ(text_form(own), "stream did not contain valid UTF-8");
  EXPECT_EQ(detail_form(own), "Own error { class: InvalidData, message: \"stream did not contain valid UTF-8\" }");
}

TEST(ErrorForms, DetailFormStaysOnOneLine) {
  const Error awkward = system_error(5, ErrorClass::PermissionDenied, "say \"no\"\\\r\n\t\x01 \xc3\xa9");
  EXPECT_EQ(
      detail_form(awkward),
      "System error { code: 5, class: PermissionDenied, message: \"say \\\"no\\\"\\\\\\r\\n\\t\\x01 \xc3\xa9\" }");
}

TEST(SystemErrors, CarryTheirClassAndTheSystemsText) {
  const Error error = Error::system(2);
  EXPECT_TRUE(error.is_system());
  EXPECT_EQ(error.error_class, ErrorClass::NotFound);
  EXPECT_FALSE(error.message.empty());
  EXPECT_EQ(error.message, os::system_message_text(2));
  EXPECT_NE(error.message.back(), '\n');
  EXPECT_NE(error.message.back(), '\r');
}

TEST(MessageLookup, TrimsTheTextOrFallsBack) {
  MessageLookup found{5, true, u"Access is denied.\r\n", 0};
  EXPECT_EQ(message_text_from_lookup(found), "Access is denied.");

  MessageLookup failed{0x1234, false, u"", 317};
  EXPECT_EQ(message_text_from_lookup(failed), "OS Error 4660 (FormatMessageW() returned error 317)");

  MessageLookup unpaired{77, true, std::u16string{u'o', u'k', char16_t{0xd800}, u'\n'}, 0};
  EXPECT_EQ(message_text_from_lookup(unpaired), "OS Error 77 (FormatMessageW() returned invalid UTF-16)");

  // Numbers are written in signed decimal.
  MessageLookup high{0xC0000022u, false, u"", 0xFFFFFFFFu};
  EXPECT_EQ(message_text_from_lookup(high), "OS Error -1073741790 (FormatMessageW() returned error -1)");

  MessageLookup spaces{1, true, u"text\u3000\u00a0 ", 0};
  EXPECT_EQ(message_text_from_lookup(spaces), "text");
}

}  // namespace
}  // namespace vantrel

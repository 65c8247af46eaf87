/*
 * Checks that decodeBase64 tries each listed Base64 form in order and returns the first decoding
 * that succeeds, with "!" marking a case where none does.
 */
#include "convert/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::convert {
namespace {

TEST(DecodeBase64, TriesTheFormsInOrder) {
  const std::initializer_list<Base64> vmessForms = {Base64::kUrlRaw, Base64::kStd};
  const std::initializer_list<Base64> subscriptionForms = {Base64::kStd, Base64::kStdRaw};
  struct Case {
    std::string text;
    std::initializer_list<Base64> forms;
    std::string want;  // "!" for a failure
  };
  // CR and LF are skipped, even between padding characters, while a NUL byte or a trailing space
  // makes every form fail; empty input decodes to empty text.
  const Case cases[] = {
      {"Pz8-", vmessForms, "?\?>"},
      {"Pz8+", vmessForms, "?\?>"},
      {"Pz8-Pw==", vmessForms, "!"},  // URL-safe letters with padding: neither form
      {"Pz8-Pw==", {Base64::kUrl}, "?\?>?"},
      {"Pz8+Pw", vmessForms, "!"},  // standard letters without padding
      {"Pz8+Pw", subscriptionForms, "?\?>?"},
      {"YQ", subscriptionForms, "a"},
      {"YQ==", subscriptionForms, "a"},
      {"YQ=", subscriptionForms, "!"},
      {"YW\r\nJj\n", subscriptionForms, "abc"},
      {"YQ=\r\n=", subscriptionForms, "a"},
      {std::string("YW\0Jj", 5), subscriptionForms, "!"},
      {"YWJj ", subscriptionForms, "!"},
      {"", subscriptionForms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decodeBase64(c.text, c.forms);
    EXPECT_EQ(decoded ? *decoded : "!", c.want);
  }
}

}  // namespace
}  // namespace qm::convert

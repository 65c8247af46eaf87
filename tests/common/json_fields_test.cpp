/*
 * Tests the JSON nesting check and the parser that relies on it. JsonDepthWithin counts only
 * brackets outside string literals, so it must follow escapes to know where a string ends.
 * ParseJson must reject text nested too deeply with a fixed message instead of parsing it.
 */
#include "common/json_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

TEST(JsonDepthWithin, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    size_t maxDepth;
    bool within;
  };
  // The 64 and 65 bracket cases mark the limit: exactly maxDepth levels is within, one more is
  // not, and an empty text has depth zero.
  const Case cases[] = {
      {R"({"a":[1,{"b":2}]})", 3, true},
      {R"({"a":[1,{"b":2}]})", 2, false},
      {R"({"a":"[[[[[[[["})", 1, true},          // brackets inside a string
      {R"({"a":"\"[[[[[[[["})", 1, true},        // after an escaped quote, still inside
      {R"(["\\",[[[]]]])", 3, false},            // an escaped backslash ends the string
      {std::string(64, '[') + std::string(64, ']'), 64, true},
      {std::string(65, '['), 64, false},
      {"", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JsonDepthWithin(c.text, c.maxDepth), c.within);
  }
}

TEST(ParseJson, RefusesDeepNestingBeforeParsing) {
  // A hundred thousand nested arrays is far past the 64-level limit named in the message.
  auto deep = ParseJson(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "nesting deeper than 64 levels");
  EXPECT_TRUE(ParseJson(R"({"a":[1,2]})"));
}

}  // namespace
}  // namespace qm

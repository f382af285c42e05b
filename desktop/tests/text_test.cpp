/*
 * Table tests for UTF-8 validation, lossy replacement and whitespace trimming. Each case pairs an
 * input with whether isValidUtf8 accepts it and with the exact output replaceInvalidUtf8 must
 * give, including how many replacement characters a broken sequence turns into.
 */
#include <gtest/gtest.h>

#include "text.hpp"

namespace mavo::desktop {
namespace {

TEST(Text, Utf8CheckAndLossyConversion) {
  const struct {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},                       // truncated at the end
      {"\xE2\x80x", false, "\xEF\xBF\xBDx"},                 // one replacement for the broken prefix
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not text
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
  };
  for (const auto& c : cases) {
    // The input is streamed into the failure message so the failing row can be identified.
    EXPECT_EQ(isValidUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(replaceInvalidUtf8(c.in), c.lossy) << c.in;
  }
}

TEST(Text, TrimSpace) {
  // Spaces, tabs, newlines and carriage returns go at both ends; inner spaces stay.
  EXPECT_EQ(trimSpace("  \n\tssh-ed25519 AAAA x\r\n "), "ssh-ed25519 AAAA x");
  EXPECT_EQ(trimSpace(" \t\n"), "");
  EXPECT_EQ(trimSpace("a b"), "a b");
}

}  // namespace
}  // namespace mavo::desktop

#include "base/text.hpp"

#include <gtest/gtest.h>

namespace ferrulink {
namespace {

TEST(TextTest, TrimSpaceCutsAsciiAndUnicodeSpacesOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {" \t\r\n x y \v\f", "x y"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xaf\xc2\x85", "x"},
      {"\xe2\x80\x8ax\xe2\x80\x8b", "x\xe2\x80\x8b"},  // U+200B is not a space
      {"\xc0\xa0x", "\xc0\xa0x"},                      // an overlong blank is no blank
      {"x\xa0", "x\xa0"},                              // a stray continuation byte stays
      {" \xe3\x80", "\xe3\x80"},                       // a cut sequence stays
      {"  ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(TextTest, DecodeRuneRefusesWhatIsNotShortestFormUtf8) {
  struct Case {
    std::string_view in;
    char32_t cp;
    size_t len;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x80\xaf", 0, 0},
      {"\xed\xa0\x80", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xe2\x82", 0, 0},
      {"\x80", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.len, c.len) << c.in;
    if (c.len) {
      EXPECT_EQ(r.cp, c.cp) << c.in;
    }
  }
}

TEST(TextTest, SplitAllKeepsEmptyPieces) {
  EXPECT_EQ(SplitAll("a;;b;", ";"), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(SplitAll("", ";"), (std::vector<std::string_view>{""}));
  EXPECT_EQ(SplitAll("a\\nb", "\\n"), (std::vector<std::string_view>{"a", "b"}));
}

TEST(TextTest, AsciiFoldingAndHex) {
  EXPECT_TRUE(EqualFoldAscii("Server-Name", "server-NAME"));
  EXPECT_FALSE(EqualFoldAscii("\xc3\x89", "\xc3\xa9"));  // ASCII only
  EXPECT_EQ(ToLowerAscii("TLS1.3 \xc3\x89"), "tls1.3 \xc3\x89");
  EXPECT_EQ(HexValue('f'), 15);
  EXPECT_EQ(HexValue('G'), -1);
  EXPECT_EQ(TrimChars("\n\r x \t", "\n\r\t "), "x");
  EXPECT_EQ(TrimRightChars("x \n", " \n"), "x");
}

}  // namespace
}  // namespace ferrulink

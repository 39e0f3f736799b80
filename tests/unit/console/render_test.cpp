/*
 * Compares the colored and plain screen forms of JSON text with expectations written byte for
 * byte. One table of inputs serves both ColorJSON and PlainJSON, the plain result being the
 * colored one with its control sequences stripped. Further tables pin down the wrapping arithmetic
 * of multiLines, alone and through PlainJSON, and the replacements of decodeEscapeText.
 */
#include "console/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace ferrulink {
namespace {

using test::kOptionListing;
using test::StripSgr;

// Segments spelled out, so that expectations read like the screen.
std::string seg(const std::string& params, const std::string& text) {
  return "\033[" + params + "m" + text + "\033[0m";
}
// The color changes straight from key to colon, with a single reset after the blank, so this can't
// be built from two seg calls.
std::string key(const std::string& k) { return "\033[34m" + k + "\033[31;1m: \033[0m"; }
// The segment is there even when no comma follows: trailer("") still yields an empty colored
// segment before the line feed.
std::string trailer(const std::string& t) { return seg("31;1", t) + "\n"; }
std::string rep(char c, size_t n) { return std::string(n, c); }

struct ColorCase {
  const char* name;
  std::string text;
  std::string want;  // ColorJSON without its final line feed
};

// In the 200-letter row the key takes 14 columns with its colon and blank, leaving 120 - 14 - 2 =
// 104 bytes: the quote and 103 letters. The other 97 letters and the closing quote follow at
// indent 15. In the array rows, a list opened after a key puts the following lines in element
// mode: a colon no longer splits off a key, true takes the number color, and a bracket indented
// deeper than the key is just another element. A top-level [ does not do this.
const std::vector<ColorCase>& colorCases() {
  static const std::vector<ColorCase> cases = {
      // The worked examples.
      {"key and string", "    \"user\": \"nobody\",",
       key("    \"user\"") + seg("38;5;33", "\"nobody\"") + trailer(",")},
      {"object opening an element", "    \"certs\": [\n        {",
       key("    \"certs\"") + seg("35;1", "[") + "\n" + seg("35;1", "        {") + trailer("")},
      {"closer with comma", "            ],", "\033[35;1m            ]\033[31;1m,\033[0m\n"},
      {"number", "                \"port\": 443,",
       key("                \"port\"") + seg("38;5;205", "443") + trailer(",")},
      {"200 letters wrapped", "    \"custom\": \"" + rep('a', 200) + "\",",
       key("    \"custom\"") +
           seg("38;5;33", "\"" + rep('a', 103) + " \n" + rep(' ', 15) + rep('a', 97) + "\"") + trailer(",")},
      {"line-feed escapes", "    \"custom\": \"one\\ntwo\\nthree\",",
       key("    \"custom\"") + seg("38;5;33", "\"one") + "\n" + seg("38;5;33", rep(' ', 15) + "two") + "\n" +
           seg("38;5;33", rep(' ', 15) + "three\"") + trailer(",")},
      {"key-opened array", "    \"ca\": [\n        \"a.pem\",\n        \"b.pem\"\n    ],",
       key("    \"ca\"") + seg("35;1", "[") + "\n" + seg("38;5;33", "        \"a.pem\"") + trailer(",") +
           seg("38;5;33", "        \"b.pem\"") + trailer("") + "\033[35;1m    ]\033[31;1m,\033[0m\n"},

      // Line classes and value cases.
      {"empty text", "", seg("38;5;205", "") + trailer("")},
      {"final line feed gives an empty line", "{\n",
       seg("35;1", "{") + "\n" + seg("38;5;205", "") + trailer("")},
      {"comments and lone brackets keep indentation", "  // c\n# d\n  }",
       seg("37", "  // c") + "\n" + seg("37", "# d") + "\n" + seg("35;1", "  }") + "\n"},
      {"key values true false null", "\"a\": true,\n\"b\": false,\n\"c\": null",
       key("\"a\"") + seg("32", "true") + trailer(",") + key("\"b\"") + seg("32", "false") + trailer(",") +
           key("\"c\"") + seg("38;5;209", "null") + trailer("")},
      {"indented elements true false null",
       "    \"a\": [\n        true,\n        false,\n        null\n    ]",
       key("    \"a\"") + seg("35;1", "[") + "\n" + seg("38;5;205", "        true") + trailer(",") +
           seg("38;5;205", "        false") + trailer(",") + seg("38;5;205", "        null") + trailer("") +
           seg("35;1", "    ]") + "\n"},
      {"empty list and object values", "\"a\": [],\n\"b\": {}",
       key("\"a\"") + seg("35;1", "[]") + trailer(",") + key("\"b\"") + seg("35;1", "{}") + trailer("")},
      {"colon inside a key-opened array", "    \"a\": [\n        \"x: y\"\n    ]",
       key("    \"a\"") + seg("35;1", "[") + "\n" + seg("38;5;33", "        \"x: y\"") + trailer("") +
           seg("35;1", "    ]") + "\n"},
      {"colon inside a top-level array", "[\n    \"x: y\"\n]",
       seg("35;1", "[") + "\n" + key("    \"x") + seg("38;5;205", "y\"") + trailer("") + seg("35;1", "]") +
           "\n"},
      {"bracket element inside a key-opened array", "    \"a\": [\n        [\n    ]",
       key("    \"a\"") + seg("35;1", "[") + "\n" + seg("38;5;205", "        [") + trailer("") +
           seg("35;1", "    ]") + "\n"},
      {"comment, bracket and closer read as elements", "\"a\": [\n  // c,\n  ],\n  }",
       key("\"a\"") + seg("35;1", "[") + "\n" + seg("38;5;205", "  // c") + trailer(",") +
           seg("38;5;205", "  ]") + trailer(",") + seg("38;5;205", "  }") + trailer("")},
      {"object key opens no array", "\"a\": {\n  \"b\": 1\n}",
       key("\"a\"") + seg("35;1", "{") + "\n" + key("  \"b\"") + seg("38;5;205", "1") + trailer("") +
           seg("35;1", "}") + "\n"},
      {"html escapes decoded", "\"a\": \"\\u0026\\u003c\\u003e\\u003C\"",
       key("\"a\"") + seg("38;5;33", "\"&<>\\u003C\"") + trailer("")},
      {"escaped backslash before n", "\"a\": \"x\\\\ny\"",
       key("\"a\"") + seg("38;5;33", "\"x\\") + "\n" + seg("38;5;33", rep(' ', 6) + "y\"") + trailer("")},
      {"value text also inside the key", "    \"ab\\ncd\": \"ab\\ncd\"",
       key("    \"ab\\ncd\"") + seg("38;5;33", "\"ab") + "\n" + seg("38;5;33", rep(' ', 5) + "cd\"") +
           trailer("")},
  };
  return cases;
}

TEST(ColorJSON, RendersEachLineClass) {
  for (const ColorCase& c : colorCases()) {
    // The empty second argument selects the default key color, 34. Each line in want already ends
    // in a line feed, and ColorJSON adds one more at the very end.
    EXPECT_EQ(ColorJSON(c.text, "", 120), c.want + "\n") << c.name;
  }
}

TEST(PlainJSON, IsTheColoredFormWithoutControlSequences) {
  for (const ColorCase& c : colorCases()) {
    // No extra line feed here, unlike the colored form.
    EXPECT_EQ(PlainJSON(c.text, 120), StripSgr(c.want)) << c.name;
  }
  EXPECT_EQ(PlainJSON("", 120), "\n");
}

TEST(ColorJSON, KeyColorArgument) {
  EXPECT_EQ(ColorJSON("\"a\": 1", "1;36", 120),
            "\033[1;36m\"a\"\033[31;1m: \033[0m" + seg("38;5;205", "1") + trailer("") + "\n");
}

// The quotes count toward the room: 111 letters make 113 bytes and fit, while 112 letters push the
// closing quote onto the next line. Cutting by bytes may split a character, as the two-byte row
// shows. Width 0 turns wrapping off, but a \n escape in the value still breaks the line.
TEST(PlainJSON, WrapsStringsByBytes) {
  // Key part "k" is 3 bytes: key width 5, first-line room 113, continuation
  // indent 6.
  struct Case {
    const char* name;
    std::string value;
    int width;
    std::string want;
  } cases[] = {
      {"exactly the room", "\"" + rep('a', 111) + "\"", 120, "\"" + rep('a', 111) + "\""},
      {"one byte more", "\"" + rep('a', 112) + "\"", 120, "\"" + rep('a', 112) + " \n" + rep(' ', 6) + "\""},
      {"multi-byte character cut", "\"" + rep('a', 111) + "\xc3\xa9\"", 120,
       "\"" + rep('a', 111) + "\xc3 \n" + rep(' ', 6) + "\xa9\""},
      {"width 0 never wraps", "\"" + rep('a', 300) + "\"", 0, "\"" + rep('a', 300) + "\""},
      {"width 0 still breaks at escapes", "\"a\\nb\"", 0, "\"a\n" + rep(' ', 6) + "b\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlainJSON("\"k\": " + c.value, c.width), "\"k\": " + c.want + "\n") << c.name;
  }
}

// The first line has room for width - keyWidth - 2 bytes. Later lines are indented by keyWidth +
// 1, at most half the width plus 1, and have width - indent - 2. For key width 70 and width 120
// that gives 48 bytes, then indent 61 and 57 bytes, leaving 5 of the 110. When the first room is
// zero or negative the first chunk is empty, and later lines take at least one byte each, so the
// loop ends even for width 1 or -3.
TEST(MultiLines, Layout) {
  struct Case {
    const char* name;
    std::string text;
    int keyWidth, width;
    std::string suffix, want;
  } cases[] = {
      {"fits", "abc", 14, 120, "", "abc"},
      {"wide key caps the indent at half the width", rep('b', 110), 70, 120, "",
       rep('b', 48) + " \n" + rep(' ', 61) + rep('b', 57) + " \n" + rep(' ', 61) + rep('b', 5)},
      {"continuation fits exactly", rep('b', 104 + 103), 14, 120, "",
       rep('b', 104) + " \n" + rep(' ', 15) + rep('b', 103)},
      {"line feeds shown as escapes", "ab\ncd", 0, 120, "", "ab\\n \n cd"},
      {"suffix before each break", "abcdefg", 0, 8, "\\", "abcdef \\\n g"},
      {"width 0", "ab\ncd", 3, 0, "", "ab\ncd"},
      {"empty text", "", 3, 120, "", ""},
      // Rooms too small for the arithmetic still give a finite layout.
      {"key wider than the width", "abc", 200, 120, "", " \n" + rep(' ', 61) + "abc"},
      {"first-line room exactly 0", "abc", 118, 120, "", " \n" + rep(' ', 61) + "abc"},
      {"width 1", "ab", 0, 1, "", " \n a \n b"},
      {"negative width", "ab", 0, -3, "", " \na \nb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(multiLines(c.text, c.keyWidth, c.width, c.suffix), c.want) << c.name;
  }
}

// The key takes 134 columns with colon and blank, so the first line's room is negative. The capped
// indent of 61 still leaves 57 bytes, enough for the whole value.
TEST(PlainJSON, KeyLongerThanTheWidthStillEnds) {
  std::string line = "\"" + rep('k', 130) + "\": \"value\"";
  // The break after the empty first chunk follows the ": ".
  EXPECT_EQ(PlainJSON(line, 120), "\"" + rep('k', 130) + "\":  \n" + rep(' ', 61) + "\"value\"\n");
}

TEST(DecodeEscapeText, OnlyTheThreeLowerCaseEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\\u0026\\u003c\\u003e", "&<>"},
      {"a\\u003Cb\\u2028\\\"\\t", "a\\u003Cb\\u2028\\\"\\t"},
      {"\\\\u0026", "\\&"},
      {"\\u002", "\\u002"},
      {"\\u0026u003c", "&u003c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeEscapeText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ferrulink

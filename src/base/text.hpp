// Text helpers: texts are byte strings; these are the only trims, case
// foldings, UTF-8 decoder and splitters of the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrulink {

inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// Removes every leading and trailing byte found in cut.
std::string_view TrimChars(std::string_view s, std::string_view cut = kAsciiSpace);
std::string_view TrimRightChars(std::string_view s, std::string_view cut = kAsciiSpace);
// Removes white space at both ends: ASCII white space and the Unicode spaces
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) encoded in UTF-8.
std::string_view TrimSpace(std::string_view s);

std::string ToLowerAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The value of one hexadecimal digit, -1 for any other byte.
int HexValue(char c);

// One UTF-8 sequence at the start of s: the code point and its length, or
// length 0 for a byte that does not begin a valid, shortest-form sequence
// (surrogates and code points past U+10FFFF are invalid).
struct Rune {
  char32_t cp = 0;
  size_t len = 0;
};
Rune DecodeRune(std::string_view s);

// The two-byte backslash escape of c that JSON, Go's quoting and the
// connection log share (\" \\ \n \r \t), or nullptr for any other byte.
const char* ShortEscape(unsigned char c);

// Every piece between separators, empty ones included: n separators give
// n + 1 pieces.
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep);

}  // namespace ferrulink

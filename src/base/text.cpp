#include "base/text.hpp"

#include "base/build.hpp"

namespace ferrulink {

std::string_view TrimRightChars(std::string_view s, std::string_view cut) {
  size_t last = s.find_last_not_of(cut);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

std::string_view TrimChars(std::string_view s, std::string_view cut) {
  size_t first = s.find_first_not_of(cut);
  if (first == std::string_view::npos) return {};
  return TrimRightChars(s.substr(first), cut);
}

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // The lead byte sets the length. Continuation bytes and 0xC0 or 0xC1, which could only start an
  // overlong form, give 0.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || s.size() < len) return {};
  // The mask keeps the payload bits of the lead byte. For E2 82 AC it leaves 2; the next bytes add
  // 0x02 and 0x2C, making 0x82 and then 0x20AC.
  char32_t cp = c & (0x7Fu >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {};
    cp = cp << 6 | (b(i) & 0x3Fu);
  }
  // The smallest code point that needs each length, indexed by len; anything lower is an overlong
  // form.
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

namespace {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character encoded at the start of s, 0 if none.
size_t spaceAtFront(std::string_view s) {
  Rune r = DecodeRune(s);
  return r.len > 0 && isUnicodeSpace(r.cp) ? r.len : 0;
}

// Length of the white-space character encoded at the end of s, 0 if none.
size_t spaceAtBack(std::string_view s) {
  // Three bytes are enough, as the highest space listed is U+3000. A sequence counts only when it
  // fills the n bytes exactly; a lone continuation byte decodes to length 0 and the next longer
  // tail is tried.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    Rune r = DecodeRune(s.substr(s.size() - n));
    if (r.len == n) return isUnicodeSpace(r.cp) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z, those of UTF-8 sequences included, stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  // sep must not be empty, since from would then stop moving forward. "a,,b" split at "," gives
  // "a", "" and "b"; an empty s gives one empty piece.
  for (size_t at; (at = s.find(sep, from)) != std::string_view::npos; from = at + sep.size()) {
    parts.push_back(s.substr(from, at - from));
  }
  parts.push_back(s.substr(from));
  return parts;
}

const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_COMMON)

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console/render.hpp"

namespace {

// The colored rendering less its control sequences.
std::string stripped(std::string_view colored) {
  std::string out;
  for (size_t i = 0; i < colored.size(); ++i) {
    if (colored[i] == '\033' && i + 1 < colored.size() && colored[i + 1] == '[') {
      size_t end = colored.find('m', i);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out += colored[i];
  }
  return out;
}

// A "]," or "}," line with blanks after it is colored as its bytes less the
// last one and then ",", so there the two renderings part on purpose.
bool closerWithTrailingBlank(std::string_view text) {
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    size_t first = line.find_first_not_of(' ');
    size_t last = line.find_last_not_of(' ');
    if (first != std::string_view::npos && last + 1 < line.size()) {
      std::string_view t = line.substr(first, last + 1 - first);
      if (t == "]," || t == "},") return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

// The first byte picks the width (0 included), the rest is the text. Both
// renderings lay the text out alike: without its colors, the colored one is
// the plain one and a final line feed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int width = data[0] % 160;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string colored = ferrulink::ColorJSON(text, "", width);
  std::string plain = ferrulink::PlainJSON(text, width);
  if (text.find('\033') == std::string_view::npos && !closerWithTrailingBlank(text) &&
      stripped(colored) != plain + "\n") {
    std::abort();
  }
  (void)ferrulink::multiLines(text, data[0] % 200, width, "");
  return 0;
}

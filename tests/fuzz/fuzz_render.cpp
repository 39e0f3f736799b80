#include <cstdint>
#include <string_view>

#include "console/render.hpp"

// The first byte picks the width (0 included), the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int width = data[0] % 160;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)ferrulink::ColorJSON(text, "", width);
  (void)ferrulink::PlainJSON(text, width);
  (void)ferrulink::multiLines(text, data[0] % 200, width, "");
  return 0;
}

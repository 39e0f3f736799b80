#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/codec.hpp"

// Whatever decodes must encode, and the encoding must decode to the same text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  ferrulink::Config config;
  if (!ferrulink::DecodeConfig(json, config)) {
    std::string once = ferrulink::EncodeConfig(config, " ");
    ferrulink::Config again;
    if (ferrulink::DecodeConfig(once, again)) std::abort();
    if (ferrulink::EncodeConfig(again, " ") != once) std::abort();
  }
  ferrulink::_Config display;
  if (!ferrulink::DecodeDisplayConfig(json, display)) {
    (void)ferrulink::EncodeDisplayConfig(display, "    ");
  }
  return 0;
}

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/codec.hpp"

// Whatever decodes must encode, and the encoding must decode to the same text.
// The display records are the model less some fields, so whatever the model
// takes, they take too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  ferrulink::Config config;
  bool decoded = !ferrulink::DecodeConfig(json, config);
  if (decoded) {
    std::string once = ferrulink::EncodeConfig(config, " ");
    ferrulink::Config again;
    if (ferrulink::DecodeConfig(once, again)) std::abort();
    if (ferrulink::EncodeConfig(again, " ") != once) std::abort();
  }
  ferrulink::_Config display;
  if (!ferrulink::DecodeDisplayConfig(json, display)) {
    (void)ferrulink::EncodeDisplayConfig(display, "    ");
  } else if (decoded) {
    std::abort();
  }
  return 0;
}

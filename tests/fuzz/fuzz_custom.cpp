#include <cstdint>
#include <string_view>

#include "tunnel/custom.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ferrulink::TlsSettings settings;
  (void)ferrulink::applyCustom(std::string_view(reinterpret_cast<const char*>(data), size), settings);
  return 0;
}

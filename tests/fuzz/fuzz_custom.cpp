#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/custom.hpp"

// Every setting replaces what was there, so a string that applies once
// applies again to its own result without changing it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view custom(reinterpret_cast<const char*>(data), size);
  ferrulink::TlsSettings once;
  if (ferrulink::applyCustom(custom, once)) return 0;
  ferrulink::TlsSettings twice = once;
  if (ferrulink::applyCustom(custom, twice) || !(once == twice)) std::abort();
  return 0;
}

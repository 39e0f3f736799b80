#include <cstdint>
#include <string_view>

#include "base/keypair.hpp"

// NUL bytes separate certificate text, key text and pass phrase.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (auto& part : parts) {
    size_t nul = in.find('\0');
    part = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  (void)ferrulink::X509KeyPair(parts[0], parts[1], parts[2]);
  return 0;
}

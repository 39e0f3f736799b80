#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/custom.hpp"

namespace {

bool same(const ferrulink::TlsSettings& a, const ferrulink::TlsSettings& b) {
  return a.minVersion == b.minVersion && a.maxVersion == b.maxVersion && a.cipherSuites == b.cipherSuites &&
         a.curves == b.curves && a.nextProtos == b.nextProtos &&
         a.sessionTicketsDisabled == b.sessionTicketsDisabled &&
         a.dynamicRecordSizingDisabled == b.dynamicRecordSizingDisabled;
}

}  // namespace

// Every setting replaces what was there, so a string that applies once
// applies again to its own result without changing it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view custom(reinterpret_cast<const char*>(data), size);
  ferrulink::TlsSettings once;
  if (ferrulink::applyCustom(custom, once)) return 0;
  ferrulink::TlsSettings twice = once;
  if (ferrulink::applyCustom(custom, twice) || !same(once, twice)) std::abort();
  return 0;
}

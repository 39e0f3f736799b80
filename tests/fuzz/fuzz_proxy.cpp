#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/proxy_protocol.hpp"

namespace {

bool sameAddresses(const ferrulink::ProxyHeader& a, const ferrulink::ProxyHeader& b) {
  return a.family == b.family && a.source == b.source && a.destination == b.destination &&
         a.sourcePort == b.sourcePort && a.destinationPort == b.destinationPort;
}

}  // namespace

// The first byte chooses the accepted versions. A whole header must be within
// the data and the bound, read the same when cut at its length, and survive
// being written again; a partial one must stay partial in every prefix, since
// the reader consumes what it was given.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ferrulink::ProxyParse;
  if (size == 0) return 0;
  unsigned versions = data[0] & 3u;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  ProxyParse p = ferrulink::ParseProxyHeader(in, versions);
  if (p.status == ProxyParse::kDone) {
    if (p.length == 0 || p.length > in.size() || p.length > ferrulink::kProxyMaxHeader) std::abort();
    ProxyParse cut = ferrulink::ParseProxyHeader(in.substr(0, p.length), versions);
    if (cut.status != ProxyParse::kDone || cut.length != p.length) std::abort();
    if (ferrulink::ParseProxyHeader(in.substr(0, p.length - 1), versions).status == ProxyParse::kDone)
      std::abort();
    for (int v = 1; v <= 2; ++v) {
      std::string again = v == 1 ? ferrulink::WriteProxyV1(p.header) : ferrulink::WriteProxyV2(p.header);
      ProxyParse back = ferrulink::ParseProxyHeader(again, 3);
      if (back.status != ProxyParse::kDone || back.length != again.size() ||
          !sameAddresses(back.header, p.header))
        std::abort();
    }
  }
  if (p.status == ProxyParse::kNeedMore) {
    if (in.size() >= ferrulink::kProxyMaxHeader) std::abort();
    for (size_t n = 0; n < in.size(); n += 1 + n / 8) {
      if (ferrulink::ParseProxyHeader(in.substr(0, n), versions).status != ProxyParse::kNeedMore)
        std::abort();
    }
  }
  return 0;
}

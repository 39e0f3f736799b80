#include "base/cidr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/build.hpp"

namespace ferrulink {

IpBytes MapIpv4(const std::array<uint8_t, 4>& v4) {
  IpBytes out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, v4.data(), 4);
  return out;
}

Result<Network> ParseNetwork(std::string_view text) {
  auto bad = [&] { return MakeError("invalid network \"" + std::string(text) + "\""); };
  std::string_view addr = text;
  std::string_view bits;
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3) return bad();
  }
  std::string host(addr);
  Network net;
  int width = 0;
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) {
    net.base = MapIpv4(v4);
    width = 32;
  } else if (inet_pton(AF_INET6, host.c_str(), net.base.data()) == 1) {
    width = 128;
  } else {
    return bad();
  }
  int prefix = width;
  if (slash != std::string_view::npos) {
    prefix = 0;
    for (char c : bits) {
      if (c < '0' || c > '9') return bad();
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > width) return bad();
  }
  net.prefix = prefix + (128 - width);
  // Bits below the prefix are cleared, so "10.1.2.3/8" is 10.0.0.0/8.
  for (int i = 0; i < 16; ++i) {
    int keep = std::max(0, std::min(8, net.prefix - i * 8));
    net.base[static_cast<size_t>(i)] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return net;
}

bool InNetwork(const IpBytes& address, const Network& net) {
  for (int i = 0; i < 16; ++i) {
    int keep = std::max(0, std::min(8, net.prefix - i * 8));
    auto mask = static_cast<uint8_t>(0xff00 >> keep);
    if ((address[static_cast<size_t>(i)] & mask) != net.base[static_cast<size_t>(i)]) return false;
  }
  return true;
}

bool InAnyNetwork(const IpBytes& address, const std::vector<Network>& nets) {
  for (const Network& n : nets) {
    if (InNetwork(address, n)) return true;
  }
  return false;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_COMMON)

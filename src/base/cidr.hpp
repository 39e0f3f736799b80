// Networks written as CIDR ("127.0.0.0/8", "::1/128", a bare address for
// one host) and whether an address lies in one of them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ferrulink {

// An address of either family as 16 bytes: an IPv4 one in its IPv4-mapped
// IPv6 form, so that a dual-stack listener's mapped clients match IPv4
// networks.
using IpBytes = std::array<uint8_t, 16>;

IpBytes MapIpv4(const std::array<uint8_t, 4>& v4);

struct Network {
  IpBytes base{};
  int prefix = 0;  // of the 128 bits (an IPv4 network's prefix plus 96)
};

// "address/prefix" or "address"; errors name the text.
Result<Network> ParseNetwork(std::string_view text);

bool InNetwork(const IpBytes& address, const Network& net);
bool InAnyNetwork(const IpBytes& address, const std::vector<Network>& nets);

}  // namespace ferrulink

// The PROXY protocol of load balancers, versions 1 (a text line) and 2
// (binary): a pure parser of a header that arrives in pieces, and a pure
// writer. Neither touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cidr.hpp"

namespace ferrulink {

// Which versions a listener accepts (a mask).
constexpr unsigned kProxyV1 = 1;
constexpr unsigned kProxyV2 = 2;

// The longest header either version may have here: a version 1 line is at
// most 107 bytes with its CRLF; a version 2 header is 16 bytes and a payload
// that this program bounds to kProxyV2MaxPayload (the protocol's own bound
// is 65535), ample for the addresses and the TLVs balancers send.
constexpr size_t kProxyV1Max = 107;
constexpr size_t kProxyV2MaxPayload = 4096;
constexpr size_t kProxyMaxHeader = 16 + kProxyV2MaxPayload;

struct ProxyHeader {
  int version = 0;  // 1 or 2
  // 0: no address (a LOCAL command, or a PROXY one of an unknown, unspecified
  // or UNIX family); 4 or 6 otherwise.
  int family = 0;
  IpBytes source{};  // an IPv4 address in its mapped form
  IpBytes destination{};
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
};

struct ProxyParse {
  enum Status { kNeedMore, kDone, kError };
  Status status = kNeedMore;
  size_t length = 0;  // kDone: the header's bytes, which the data may exceed
  ProxyHeader header;
  std::string error;  // kError
};

// Parses the first bytes of a connection. kNeedMore promises that every
// byte given belongs to the header, so a reader may consume them all and
// feed the prefix again with more; kDone says how many of them the header
// took; kError comes as soon as the bytes cannot start a valid header of an
// accepted version (versions: kProxyV1 | kProxyV2), or exceed the bound.
ProxyParse ParseProxyHeader(std::string_view data, unsigned versions);

// The listen side's TLS facts, sent as version 2 TLVs.
struct ProxyTls {
  std::string alpn;
  std::string serverName;
  std::string version;  // "TLSv1.3"
  std::string cipher;
  bool clientCertificate = false;  // the client presented one
  bool verified = false;           // and it verified
};

// A header carrying h's addresses (family 0: LOCAL in version 2, UNKNOWN in
// version 1); h.version is ignored.
std::string WriteProxyV1(const ProxyHeader& h);
std::string WriteProxyV2(const ProxyHeader& h, const ProxyTls* tls = nullptr);

// An address as text ("192.0.2.1", "2001:db8::1").
std::string IpText(const IpBytes& address, int family);

}  // namespace ferrulink

#include "tunnel/proxy_protocol.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/build.hpp"

namespace ferrulink {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

// PP2 TLV types.
constexpr uint8_t kTlvAlpn = 0x01;
constexpr uint8_t kTlvAuthority = 0x02;
constexpr uint8_t kTlvSsl = 0x20;
constexpr uint8_t kTlvSslVersion = 0x21;
constexpr uint8_t kTlvSslCipher = 0x23;
constexpr uint8_t kClientSsl = 0x01;
constexpr uint8_t kClientCertConn = 0x02;

ProxyParse fail(std::string text) {
  ProxyParse p;
  p.status = ProxyParse::kError;
  p.error = std::move(text);
  return p;
}

uint16_t be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

bool parsePort(std::string_view s, uint16_t& port) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

bool parseAddress(std::string_view s, int family, IpBytes& out) {
  if (s.empty() || s.size() > 45) return false;
  std::string text(s);
  if (family == 4) {
    std::array<uint8_t, 4> v4{};
    if (inet_pton(AF_INET, text.c_str(), v4.data()) != 1) return false;
    out = MapIpv4(v4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

// "PROXY TCP4 src dst sport dport", "PROXY TCP6 ...", "PROXY UNKNOWN ...".
ProxyParse parseV1Line(std::string_view line, size_t length) {
  ProxyParse p;
  p.length = length;
  p.header.version = 1;
  std::string_view rest = line.substr(kV1Prefix.size());
  if (rest == "UNKNOWN" || rest.starts_with("UNKNOWN ")) {
    p.status = ProxyParse::kDone;
    return p;
  }
  std::array<std::string_view, 5> parts;
  size_t at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t space = rest.find(' ', at);
    if (i + 1 < parts.size()) {
      if (space == std::string_view::npos) return fail("incomplete PROXY line");
      parts[i] = rest.substr(at, space - at);
      at = space + 1;
    } else {
      if (space != std::string_view::npos) return fail("PROXY line with extra fields");
      parts[i] = rest.substr(at);
    }
  }
  int family = parts[0] == "TCP4" ? 4 : parts[0] == "TCP6" ? 6 : 0;
  if (family == 0) return fail("unknown PROXY protocol family");
  if (!parseAddress(parts[1], family, p.header.source) ||
      !parseAddress(parts[2], family, p.header.destination))
    return fail("invalid address in PROXY line");
  if (!parsePort(parts[3], p.header.sourcePort) || !parsePort(parts[4], p.header.destinationPort))
    return fail("invalid port in PROXY line");
  p.header.family = family;
  p.status = ProxyParse::kDone;
  return p;
}

ProxyParse parseV1(std::string_view data) {
  size_t n = std::min(data.size(), kV1Prefix.size());
  if (data.substr(0, n) != kV1Prefix.substr(0, n)) return fail("not a PROXY header");
  for (size_t i = 0; i < data.size() && i < kV1Prefix.size() + 100; ++i) {
    char c = data[i];
    if (c == '\r') {
      if (i + 1 == data.size()) return ProxyParse{};
      if (data[i + 1] != '\n') return fail("PROXY line without CRLF");
      if (i + 2 > kProxyV1Max) break;
      return parseV1Line(data.substr(0, i), i + 2);
    }
    if (c < 0x20 || c > 0x7e) return fail("PROXY line without CRLF");
  }
  if (data.size() >= kProxyV1Max) return fail("PROXY line too long");
  return ProxyParse{};
}

// TLVs are checked for their framing only; none is used.
bool tlvsFramed(std::string_view tlvs) {
  size_t at = 0;
  while (at < tlvs.size()) {
    if (tlvs.size() - at < 3) return false;
    size_t len = be16(tlvs, at + 1);
    at += 3;
    if (tlvs.size() - at < len) return false;
    at += len;
  }
  return true;
}

ProxyParse parseV2(std::string_view data) {
  size_t n = std::min(data.size(), kV2Signature.size());
  if (data.substr(0, n) != kV2Signature.substr(0, n)) return fail("not a PROXY header");
  if (data.size() < 16) return ProxyParse{};
  auto verCmd = static_cast<uint8_t>(data[12]);
  auto famProto = static_cast<uint8_t>(data[13]);
  size_t payload = be16(data, 14);
  if ((verCmd >> 4) != 2) return fail("unknown PROXY protocol version");
  if ((verCmd & 0xf) > 1) return fail("unknown PROXY command");
  if (payload > kProxyV2MaxPayload) return fail("PROXY header too long");
  if (data.size() < 16 + payload) return ProxyParse{};
  ProxyParse p;
  p.length = 16 + payload;
  p.header.version = 2;
  std::string_view body = data.substr(16, payload);
  const bool local = (verCmd & 0xf) == 0;
  const int fam = famProto >> 4;
  const int proto = famProto & 0xf;
  if (!local && proto > 1) return fail("unsupported PROXY transport");
  if (!local && fam > 3) return fail("unknown PROXY protocol family");
  size_t addrLen = 0;
  if (!local && fam == 1) addrLen = 12;
  if (!local && fam == 2) addrLen = 36;
  if (!local && fam == 3) addrLen = 216;
  if (body.size() < addrLen) return fail("PROXY addresses truncated");
  if (addrLen == 12 || addrLen == 36) {
    p.header.family = addrLen == 12 ? 4 : 6;
    const size_t width = addrLen == 12 ? 4 : 16;
    if (width == 4) {
      std::array<uint8_t, 4> s{}, d{};
      std::memcpy(s.data(), body.data(), 4);
      std::memcpy(d.data(), body.data() + 4, 4);
      p.header.source = MapIpv4(s);
      p.header.destination = MapIpv4(d);
    } else {
      std::memcpy(p.header.source.data(), body.data(), 16);
      std::memcpy(p.header.destination.data(), body.data() + 16, 16);
    }
    p.header.sourcePort = be16(body, 2 * width);
    p.header.destinationPort = be16(body, 2 * width + 2);
  }
  // A LOCAL command's payload is to be skipped unread.
  if (!local && !tlvsFramed(body.substr(addrLen))) return fail("malformed PROXY TLV");
  p.status = ProxyParse::kDone;
  return p;
}

void put16(std::string& out, size_t v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

void putTlv(std::string& out, uint8_t type, std::string_view value) {
  out += static_cast<char>(type);
  put16(out, value.size());
  out += value;
}

}  // namespace

ProxyParse ParseProxyHeader(std::string_view data, unsigned versions) {
  if (data.empty()) return ProxyParse{};
  if (data[0] == 'P') {
    if (!(versions & kProxyV1)) return fail("PROXY protocol version 1 not accepted");
    return parseV1(data);
  }
  if (data[0] == '\r') {
    if (!(versions & kProxyV2)) return fail("PROXY protocol version 2 not accepted");
    return parseV2(data);
  }
  return fail("not a PROXY header");
}

std::string IpText(const IpBytes& address, int family) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == 4) {
    inet_ntop(AF_INET, address.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
  }
  return buf;
}

std::string WriteProxyV1(const ProxyHeader& h) {
  if (h.family != 4 && h.family != 6) return "PROXY UNKNOWN\r\n";
  std::string out = h.family == 4 ? "PROXY TCP4 " : "PROXY TCP6 ";
  out += IpText(h.source, h.family) + " " + IpText(h.destination, h.family) + " ";
  out += std::to_string(h.sourcePort) + " " + std::to_string(h.destinationPort) + "\r\n";
  return out;
}

std::string WriteProxyV2(const ProxyHeader& h, const ProxyTls* tls) {
  std::string body;
  const bool address = h.family == 4 || h.family == 6;
  if (address) {
    const size_t from = h.family == 4 ? 12 : 0;
    body.append(reinterpret_cast<const char*>(h.source.data()) + from, 16 - from);
    body.append(reinterpret_cast<const char*>(h.destination.data()) + from, 16 - from);
    put16(body, h.sourcePort);
    put16(body, h.destinationPort);
  }
  if (tls) {
    if (!tls->alpn.empty()) putTlv(body, kTlvAlpn, tls->alpn);
    if (!tls->serverName.empty()) putTlv(body, kTlvAuthority, tls->serverName);
    std::string ssl;
    ssl += static_cast<char>(kClientSsl | (tls->clientCertificate ? kClientCertConn : 0));
    // verify: 0 only for a client certificate that verified; non-zero
    // otherwise, without a certificate too, as the protocol has it.
    const char verify = tls->clientCertificate && tls->verified ? 0 : 1;
    ssl.append({0, 0, 0, verify});
    if (!tls->version.empty()) putTlv(ssl, kTlvSslVersion, tls->version);
    if (!tls->cipher.empty()) putTlv(ssl, kTlvSslCipher, tls->cipher);
    putTlv(body, kTlvSsl, ssl);
  }
  std::string out(kV2Signature);
  out += static_cast<char>(address ? 0x21 : 0x20);
  out += static_cast<char>(h.family == 4 ? 0x11 : h.family == 6 ? 0x21 : 0x00);
  put16(out, body.size());
  out += body;
  return out;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

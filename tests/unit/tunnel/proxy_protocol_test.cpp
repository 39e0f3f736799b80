// The PROXY protocol header: parsing whole and partial headers of both
// versions, refusing malformed ones, writing them back; trusted networks.
#include <gtest/gtest.h>

#include <string>

#include "base/cidr.hpp"
#include "support/tls_test_pki.hpp"
#include "tunnel/proxy_conn.hpp"
#include "tunnel/proxy_protocol.hpp"

namespace ferrulink {
namespace {

using namespace std::string_literals;

const std::string kSig = "\r\n\r\n\0\r\nQUIT\n"s;

IpBytes ip(const std::string& text) {
  auto n = ParseNetwork(text);
  EXPECT_TRUE(n) << text;
  return n ? n.value().base : IpBytes{};
}

TEST(ProxyParse, ReadsWholeHeadersOfBothVersions) {
  struct Case {
    std::string data;
    size_t length;
    int family;
    std::string source, destination;
    uint16_t sport, dport;
  };
  const Case cases[] = {
      {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\nGET /", 45, 4, "192.0.2.1", "198.51.100.2", 56324,
       443},
      {"PROXY TCP6 2001:db8::1 ::1 65535 0\r\n", 36, 6, "2001:db8::1", "::1", 65535, 0},
      {"PROXY UNKNOWN\r\n", 15, 0, "::", "::", 0, 0},
      {"PROXY UNKNOWN ::1 ::1 1 2\r\n\x16", 27, 0, "::", "::", 0, 0},
      {kSig + "\x21\x11\x00\x0c\xc0\x00\x02\x01\xc6\x33\x64\x02\xdc\x04\x01\xbb\x16"s, 28, 4, "192.0.2.1",
       "198.51.100.2", 56324, 443},
      // A TLV after the addresses, as balancers send.
      {kSig + "\x21\x11\x00\x11\x7f\x00\x00\x01\x7f\x00\x00\x02\x00\x01\x00\x02\x01\x00\x02h2"s, 33, 4,
       "127.0.0.1", "127.0.0.2", 1, 2},
      {kSig + "\x21\x21\x00\x24"s + std::string(15, '\0') + "\x01" + std::string(15, '\0') +
           "\x02\x30\x39\x01\xbb",
       52, 6, "::1", "::2", 12345, 443},
      // LOCAL: its payload skipped unread.
      {kSig + "\x20\x00\x00\x03xyzABC"s, 19, 0, "::", "::", 0, 0},
      {kSig + "\x21\x00\x00\x00"s, 16, 0, "::", "::", 0, 0},
  };
  for (const Case& c : cases) {
    ProxyParse p = ParseProxyHeader(c.data, kProxyV1 | kProxyV2);
    ASSERT_EQ(p.status, ProxyParse::kDone) << c.data << ": " << p.error;
    EXPECT_EQ(p.length, c.length) << c.data;
    EXPECT_EQ(p.header.family, c.family) << c.data;
    EXPECT_EQ(p.header.source, ip(c.source)) << c.data;
    EXPECT_EQ(p.header.destination, ip(c.destination)) << c.data;
    EXPECT_EQ(p.header.sourcePort, c.sport) << c.data;
    EXPECT_EQ(p.header.destinationPort, c.dport) << c.data;
    // Every shorter prefix asks for more: a reader may consume it all.
    for (size_t n = 0; n < c.length; ++n) {
      EXPECT_EQ(ParseProxyHeader(c.data.substr(0, n), kProxyV1 | kProxyV2).status, ProxyParse::kNeedMore)
          << c.data << " cut at " << n;
    }
  }
}

TEST(ProxyParse, RefusesMalformedHeaders) {
  struct Case {
    std::string data;
    unsigned versions;
  };
  const Case cases[] = {
      {"\x16\x03\x01", 3},                               // a ClientHello, no header
      {"GET / HTTP/1.1\r\n", 3},                         // wrong signature
      {"PROXZ TCP4", 3},                                 // wrong signature, v1 prefix
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", 3},           // LF without CR
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX", 3},          // CR without LF
      {"PROXY TCP4 " + std::string(100, '1'), 3},        // longer than 107 without CRLF
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", 3},       // an extra field
      {"PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", 3},        // two spaces
      {"PROXY TCP4 ::1 ::1 1 2\r\n", 3},                 // family and address disagree
      {"PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", 3},         // the same
      {"PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", 3},     // port out of range
      {"PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n", 3},        // leading zero
      {"PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", 3},         // unknown family
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n", kProxyV2},  // version not enabled
      {kSig + "\x21\x11\x00\x0c" + std::string(12, '\0'), kProxyV1},
      {"\r\n\r\n\x01", 3},                                                  // wrong v2 signature
      {kSig + "\x11\x11\x00\x0c" + std::string(12, '\0'), 3},               // version 1 in a v2 header
      {kSig + "\x22\x11\x00\x0c" + std::string(12, '\0'), 3},               // unknown command
      {kSig + "\x21\x11\x10\x01", 3},                                       // longer than the bound
      {kSig + "\x21\x11\x00\x08" + std::string(8, '\0'), 3},                // addresses truncated
      {kSig + "\x21\x12\x00\x0c" + std::string(12, '\0'), 3},               // datagrams
      {kSig + "\x21\x11\x00\x0e" + std::string(12, '\0') + "\x01\x00", 3},  // a TLV cut short
  };
  for (const Case& c : cases) {
    ProxyParse p = ParseProxyHeader(c.data, c.versions);
    EXPECT_EQ(p.status, ProxyParse::kError) << c.data;
    EXPECT_FALSE(p.error.empty()) << c.data;
  }
}

TEST(ProxyWrite, WritesWhatTheParserReadsBack) {
  ProxyHeader v4;
  v4.family = 4;
  v4.source = ip("192.0.2.1");
  v4.destination = ip("198.51.100.2");
  v4.sourcePort = 56324;
  v4.destinationPort = 443;
  EXPECT_EQ(WriteProxyV1(v4), "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n");
  EXPECT_EQ(WriteProxyV2(v4), kSig + "\x21\x11\x00\x0c\xc0\x00\x02\x01\xc6\x33\x64\x02\xdc\x04\x01\xbb"s);

  ProxyHeader v6 = v4;
  v6.family = 6;
  v6.source = ip("2001:db8::1");
  v6.destination = ip("::1");
  EXPECT_EQ(WriteProxyV1(v6), "PROXY TCP6 2001:db8::1 ::1 56324 443\r\n");
  ProxyTls tls{"h2", "example.org", "TLSv1.3", "TLS_AES_128_GCM_SHA256", true, true};
  for (const std::string& text : {WriteProxyV1(v6), WriteProxyV2(v6), WriteProxyV2(v6, &tls)}) {
    ProxyParse p = ParseProxyHeader(text, kProxyV1 | kProxyV2);
    ASSERT_EQ(p.status, ProxyParse::kDone) << p.error;
    EXPECT_EQ(p.length, text.size());
    EXPECT_EQ(p.header.source, v6.source);
    EXPECT_EQ(p.header.destination, v6.destination);
    EXPECT_EQ(p.header.sourcePort, 56324);
  }
  std::string withTls = WriteProxyV2(v6, &tls);
  EXPECT_NE(withTls.find("\x02\x00\x0b"
                         "example.org"),
            std::string::npos);
  EXPECT_NE(withTls.find("\x01\x00\x02h2"), std::string::npos);
  EXPECT_NE(withTls.find("\x21\x00\x07TLSv1.3"), std::string::npos);
  // The SSL TLV: a client on TLS with a certificate, verified (0).
  EXPECT_NE(withTls.find("\x20\x00\x28\x03\x00\x00\x00\x00"s), std::string::npos);
  // Without a client certificate verify is non-zero: nothing verified.
  ProxyTls anonymous = tls;
  anonymous.clientCertificate = anonymous.verified = false;
  EXPECT_NE(WriteProxyV2(v6, &anonymous).find("\x20\x00\x28\x01\x00\x00\x00\x01"s), std::string::npos);

  ProxyHeader none;
  EXPECT_EQ(WriteProxyV1(none), "PROXY UNKNOWN\r\n");
  EXPECT_EQ(WriteProxyV2(none), kSig + "\x20\x00\x00\x00"s);
}

TEST(Networks, MatchByPrefixAcrossMappedAddresses) {
  struct Case {
    std::string net, address;
    bool in;
  };
  const Case cases[] = {
      {"127.0.0.0/8", "127.1.2.3", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"127.0.0.0/8", "::ffff:127.0.0.9", true},  // a dual-stack listener's IPv4 client
      {"10.1.2.3/8", "10.200.0.1", true},
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"0.0.0.0/0", "203.0.113.5", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1", "::1", true},
      {"192.0.2.0/25", "192.0.2.127", true},
      {"192.0.2.0/25", "192.0.2.128", false},
  };
  for (const Case& c : cases) {
    auto net = ParseNetwork(c.net);
    ASSERT_TRUE(net) << c.net;
    EXPECT_EQ(InNetwork(ip(c.address), net.value()), c.in) << c.net << " " << c.address;
  }
  for (const char* bad : {"", "/8", "127.0.0.0/", "127.0.0.0/33", "::1/129", "127.0.0.0/8/8", "localhost",
                          "127.0.0.0/-1", "127.0.0.0/ 8", "1.2.3.4.5"}) {
    EXPECT_FALSE(ParseNetwork(bad)) << bad;
  }
}

// The TLS facts of a finished handshake, as the TLVs carry them.
TEST(ProxyTlsOf, TakesTheFactsOfAHandshake) {
  const test::Pki& pki = test::Pki::Get();
  SslCtxPtr sctx(SSL_CTX_new(TLS_server_method())), cctx(SSL_CTX_new(TLS_client_method()));
  test::UseCert(sctx.get(), pki.Path("server.pem"), pki.Path("server.key"));
  test::UseCert(cctx.get(), pki.Path("client.pem"), pki.Path("client.key"));
  SSL_CTX_load_verify_locations(sctx.get(), pki.Path("root.pem").c_str(), nullptr);
  SSL_CTX_load_verify_locations(sctx.get(), pki.Path("int.pem").c_str(), nullptr);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_alpn_select_cb(
      sctx.get(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int,
         void*) {
        *out = in + 1;
        *outlen = in[0];
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  SslPtr c(SSL_new(cctx.get())), s(SSL_new(sctx.get()));
  SSL_set_tlsext_host_name(c.get(), "example.org");
  SSL_set_alpn_protos(c.get(), reinterpret_cast<const unsigned char*>("\x02h2"), 3);
  ASSERT_TRUE(test::Handshake(c.get(), s.get()));
  ProxyTls t = ProxyTlsOf(ReadTlsFacts(s.get()));
  EXPECT_EQ(t.alpn, "h2");
  EXPECT_EQ(t.serverName, "example.org");
  EXPECT_EQ(t.version, "TLSv1.3");
  EXPECT_FALSE(t.cipher.empty());
  EXPECT_TRUE(t.clientCertificate);
  EXPECT_TRUE(t.verified);
}

}  // namespace
}  // namespace ferrulink

#include "tunnel/tls_settings.hpp"
#include "tunnel/custom.hpp"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "support/tls_test_pki.hpp"

namespace ferrulink {
namespace {

using test::Pki;

TEST(RecordSizer, GrowsFromOneSegmentToUnlimited) {
  RecordSizer sizer(true);
  std::vector<size_t> limits;
  for (int i = 0; i < 13; ++i) {
    limits.push_back(sizer.limit());
    sizer.sent(sizer.limit() == static_cast<size_t>(-1) ? 65536 : sizer.limit());
  }
  std::vector<size_t> expected;
  for (size_t k = 1; k <= 11; ++k) expected.push_back(RecordSizer::kSegmentPayload * k);
  expected.push_back(static_cast<size_t>(-1));
  expected.push_back(static_cast<size_t>(-1));
  EXPECT_EQ(limits, expected);
  EXPECT_LE(limits[10], RecordSizer::kFullRecord);
}

TEST(RecordSizer, NothingWrittenDoesNotGrow) {
  RecordSizer sizer(true);
  sizer.sent(0);
  EXPECT_EQ(sizer.limit(), RecordSizer::kSegmentPayload);
}

TEST(RecordSizer, DisabledNeverCuts) { EXPECT_EQ(RecordSizer(false).limit(), static_cast<size_t>(-1)); }

SslCtxPtr context(bool server, const std::string& custom) {
  auto made = NewTlsContext(server);
  EXPECT_TRUE(made.ok());
  SslCtxPtr ctx = std::move(made.value());
  TlsSettings settings;
  // Both calls return something false on success, so every string in the tables below must be a
  // valid setting, including those whose handshake is expected to fail.
  EXPECT_FALSE(applyCustom(custom, settings)) << custom;
  EXPECT_FALSE(ApplyTlsSettings(ctx.get(), settings)) << custom;
  if (server) {
    const Pki& pki = Pki::Get();
    test::UseCert(ctx.get(), pki.Path("server.pem"), pki.Path("server.key"));
  }
  return ctx;
}

// The defaults double as the result of a failed handshake.
struct Negotiated {
  bool ok = false;
  int version = 0;
  uint16_t suite = 0;
  int group = 0;
  std::string alpn;
};

Negotiated negotiate(const std::string& clientCustom, const std::string& serverCustom) {
  SslCtxPtr server = context(true, serverCustom), client = context(false, clientCustom);
  SslPtr s(SSL_new(server.get())), c(SSL_new(client.get()));
  Negotiated n;
  n.ok = test::Handshake(c.get(), s.get());
  // Without a finished handshake there may be no cipher or version to read. The empty alpn left
  // here is what the failing ALPN case compares with.
  if (!n.ok) return n;
  n.version = SSL_version(c.get());
  n.suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(c.get()));
  n.group = static_cast<int>(SSL_get_negotiated_group(s.get()));
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(c.get(), &proto, &len);
  // The protocol name is not null-terminated, so len bounds the copy; when none was chosen len is
  // 0 and alpn stays empty.
  n.alpn.assign(reinterpret_cast<const char*>(proto), len);
  return n;
}

TEST(ApplyTlsSettings, VersionsAtTheHandshake) {
  struct Case {
    // A minimum above the maximum is accepted as a setting and fails only at the handshake, just
    // as two sides with no version in common do. With nothing set on either side, TLS 1.3 is
    // agreed.
    const char *client, *server;
    bool ok;
    int version;
  } cases[] = {
      {"", "", true, TLS1_3_VERSION},
      {"", "maxversion: tls1.2", true, TLS1_2_VERSION},
      {"maxversion: tls1.2", "", true, TLS1_2_VERSION},
      {"minversion: tls1.3", "maxversion: tls1.2", false, 0},
      {"minversion: tls1.3; maxversion: tls1.2", "", false, 0},
      {"minversion: ssl3.0; maxversion: ssl3.0", "", false, 0},
      {"maxversion: tls1.1", "minversion: tls1.0", true, TLS1_1_VERSION},
  };
  for (const Case& c : cases) {
    Negotiated n = negotiate(c.client, c.server);
    EXPECT_EQ(n.ok, c.ok) << c.client << " / " << c.server;
    if (c.ok) {
      EXPECT_EQ(n.version, c.version) << c.client << " / " << c.server;
    }
  }
}

TEST(ApplyTlsSettings, SuitesInOrderAndOnlyThoseOpenSslOffers) {
  // The suite is compared by its protocol number. The first two cases offer the same two AES-GCM
  // suites in opposite order and both end at 0xC02B, so the server's order decides between them.
  // The server's certificate suits the ecdhe_ecdsa suites, which is why a client offering only an
  // ecdhe_rsa one fails.
  struct Case {
    const char *client, *server;
    bool ok;
    uint16_t suite;
  } cases[] = {
      // A server given no suites: ECDHE with AEAD only, by its own order.
      {"maxversion: tls1.2; ciphersuites: ecdhe_ecdsa-aes_256_gcm_sha384, ecdhe_ecdsa-aes_128_gcm_sha256", "",
       true, 0xC02B},
      {"maxversion: tls1.2; ciphersuites: ecdhe_ecdsa-aes_128_gcm_sha256, ecdhe_ecdsa-aes_256_gcm_sha384", "",
       true, 0xC02B},
      {"maxversion: tls1.2; ciphersuites: ecdhe_ecdsa-aes_128_cbc_sha", "", false, 0},
      {"maxversion: tls1.2; ciphersuites: ecdhe_ecdsa-chacha20_poly1305_sha256, "
       "ecdhe_ecdsa-aes_128_gcm_sha256",
       "", true, 0xCCA9},
      // Asking for TLS 1.0 brings CBC back, behind the AEAD suites.
      {"maxversion: tls1.2; ciphersuites: ecdhe_ecdsa-aes_128_cbc_sha, ecdhe_ecdsa-aes_256_gcm_sha384",
       "minversion: tls1.0", true, 0xC02C},
      {"maxversion: tls1.2; ciphersuites: ecdhe_ecdsa-aes_128_cbc_sha", "minversion: tls1.0", true, 0xC009},
      // Suites a server is given: exactly those, in its order.
      {"maxversion: tls1.2", "ciphersuites: ecdhe_ecdsa-chacha20_poly1305_sha256", true, 0xCCA9},
      {"maxversion: tls1.2; ciphersuites: ecdhe_ecdsa-aes_128_gcm_sha256, ecdhe_ecdsa-aes_256_gcm_sha384",
       "ciphersuites: ecdhe_ecdsa-aes_256_gcm_sha384, ecdhe_ecdsa-aes_128_gcm_sha256", true, 0xC02C},
      {"maxversion: tls1.2", "ciphersuites: ecdhe_ecdsa-aes_128_cbc_sha", true, 0xC009},
      {"maxversion: tls1.2; ciphersuites: rsa-rc4_128_sha", "", false, 0},
      {"maxversion: tls1.2; ciphersuites: ecdhe_rsa-aes_128_gcm_sha256", "", false, 0},
      // Suites choose among TLS 1.2 suites only.
      {"ciphersuites: rsa-rc4_128_sha", "", true, 0x1301},
  };
  for (const Case& c : cases) {
    Negotiated n = negotiate(c.client, c.server);
    EXPECT_EQ(n.ok, c.ok) << c.client << " / " << c.server;
    if (c.ok) {
      EXPECT_EQ(n.suite, c.suite) << c.client << " / " << c.server;
    }
  }
}

TEST(ApplyTlsSettings, GroupsInOrderRepeatsDropped) {
  struct Case {
    // A list that names a group twice must still give a working context, and the group agreed on
    // is the first one listed: x25519, x25519, p256 ends at X25519.
    const char *client, *server;
    int group;
  } cases[] = {
      {"curvepreferences: p384", "", NID_secp384r1},
      {"curvepreferences: x25519, x25519, p256", "", NID_X25519},
      {"", "curvepreferences: p521, p521", NID_secp521r1},
      {"maxversion: tls1.2; curvepreferences: p256, p384", "", NID_X9_62_prime256v1},
  };
  for (const Case& c : cases) {
    Negotiated n = negotiate(c.client, c.server);
    // Stops here on failure, as the group would then be the default 0 and say nothing about the
    // preference.
    ASSERT_TRUE(n.ok) << c.client << " / " << c.server;
    EXPECT_EQ(n.group, c.group) << c.client << " / " << c.server;
  }
}

TEST(ApplyTlsSettings, AlpnByTheServersPreference) {
  struct Case {
    // The client of the first case lists http/1.1 first and still gets h2, the server's first
    // choice. The blank entry between two commas is skipped. Two lists with nothing in common fail
    // the handshake, while a list on one side only lets it succeed with no protocol chosen.
    const char *client, *server;
    bool ok;
    const char* alpn;
  } cases[] = {
      {"nextprotos: http/1.1, h2", "nextprotos: h2, http/1.1", true, "h2"},
      {"nextprotos: imap, http/1.1", "nextprotos: h2, , http/1.1", true, "http/1.1"},
      {"nextprotos: imap", "nextprotos: h2", false, ""},
      {"", "nextprotos: h2", true, ""},
      {"nextprotos: h2", "", true, ""},
  };
  for (const Case& c : cases) {
    Negotiated n = negotiate(c.client, c.server);
    EXPECT_EQ(n.ok, c.ok) << c.client << " / " << c.server;
    EXPECT_EQ(n.alpn, c.alpn) << c.client << " / " << c.server;
  }
}

TEST(ApplyTlsSettings, RecordSizingFollowsTheSetting) {
  for (auto [custom, dynamic] :
       {std::pair{"", true}, std::pair{"dynamicrecordsizingdisabled: true", false}}) {
    SslCtxPtr ctx = context(false, custom);
    SslPtr ssl(SSL_new(ctx.get()));
    EXPECT_EQ(RecordSizerFor(ssl.get()).limit() != static_cast<size_t>(-1), dynamic) << custom;
  }
}

// Both sides' warnings, in the order met, with the mono flag passed in.
TEST(ReportTlsFailures, EachSideNamesItsEntriesItsOwnWay) {
  TlsFailures failures;
  // The same entries serve both sides: the server's warning names the file, the client's gives the
  // tunnel label and the number, so entry 1 ends in " - 1". The line for a CA file is alike on
  // both.
  failures.certs.push_back({1, "b.pem", MakeError("bad key")});
  failures.certs.push_back({2, "c.pem", MakeError("no pair")});
  failures.cas = {"ca.pem"};
  const std::string label = "<0.0.0.0:9000 -> 127.0.0.1:443>";
  struct Case {
    bool server;
    std::string expected;
  } cases[] = {
      {true,
       "WARNING: Failed to load server certificate: b.pem.\n         Error: bad key.\n"
       "WARNING: Failed to load server certificate: c.pem.\n         Error: no pair.\n"
       "WARNING: Falied to load CA certificate file: ca.pem.\n"},
      {false, "WARNING: Failed to load client certificate and private key: " + label +
                  " - 1.\n         Error: bad key.\n"
                  "WARNING: Failed to load client certificate and private key: " +
                  label +
                  " - 2.\n         Error: no pair.\n"
                  "WARNING: Falied to load CA certificate file: ca.pem.\n"},
  };
  for (const Case& c : cases) {
    for (bool mono : {true, false}) {
      testing::internal::CaptureStderr();
      ReportTlsFailures(failures, c.server, label, mono);
      std::string err = testing::internal::GetCapturedStderr();
      // Colour sequences are removed before comparing, so one expected text serves both modes; the
      // next check wants an escape character exactly when mono is false.
      EXPECT_EQ(test::StripSgr(err), c.expected) << c.server << mono;
      EXPECT_EQ(err.find('\033') == std::string::npos, mono) << c.server << mono;
    }
  }
}

}  // namespace
}  // namespace ferrulink

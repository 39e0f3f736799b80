#include "tunnel/tls_client.hpp"

#include <gtest/gtest.h>

#include "support/tls_test_pki.hpp"
#include "tunnel/pinning.hpp"

namespace ferrulink {
namespace {

using test::Pki;

struct Side {
  Side(std::string name, std::string address, std::string verifyWord, bool withCaFiles,
       std::vector<CertItem> texts, std::string customText = "")
      : serverName(std::move(name)),
        addr(std::move(address)),
        verify(std::move(verifyWord)),
        caCerts(withCaFiles),
        cas(std::move(texts)),
        custom(std::move(customText)) {}
  std::string serverName, addr, verify;
  bool caCerts;  // whether Connect.CACerts has an entry
  std::vector<CertItem> cas;
  std::string custom;
};

Tunnel connectTunnel(const Side& side) {
  Tunnel t;
  t.Listen.Addr = "0.0.0.0";
  t.Listen.Port = 9000;
  t.Connect.Addr = side.addr;
  t.Connect.Port = 443;
  t.Connect.ConnectTLS = true;
  t.Connect.ServerName = side.serverName;
  t.Connect.ServerVerify = side.verify;
  // The file list and the loaded texts are set independently, so a row can have texts without
  // files. Such texts are not used as the trust pool, and the system's roots apply.
  if (side.caCerts) t.Connect.CACerts = std::vector<std::string>{"ca.pem"};
  if (!side.cas.empty()) t.Connect.CADatas = side.cas;
  t.Connect.Custom = side.custom;
  return t;
}

ClientTls clientTls(const Tunnel& t) {
  auto tls = BuildClientTls(t, true);
  EXPECT_TRUE(tls.ok()) << (tls.ok() ? "" : tls.error().text);
  return std::move(tls.value());
}

// A backend serving chainFile; it asks for a client certificate naming the
// subjects of caFile, or any, when askCert is set.
SslCtxPtr backend(const std::string& chainFile, const std::string& keyFile, bool askCert = false,
                  const std::string& caFile = "") {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  test::UseCert(ctx.get(), chainFile, keyFile);
  if (askCert) {
    // The callback accepts any client certificate, so the test can see which one was offered.
    // SSL_VERIFY_PEER alone also lets the handshake succeed when the client sends none.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // The context takes ownership of the loaded name list, which goes to the client with the
    // certificate request.
    if (!caFile.empty()) SSL_CTX_set_client_CA_list(ctx.get(), SSL_load_client_CA_file(caFile.c_str()));
  }
  return ctx;
}

struct Dial {
  bool ok = false;
  std::string error;  // the dial's error line when it failed
  std::string sni;    // what the backend was asked for
  // Common name of the certificate the client offered; empty when it sent none.
  std::string clientCn;
};

Dial dial(const ClientTls& tls, const Tunnel& t, SSL_CTX* server) {
  Dial d;
  // Creation can fail before any handshake; the result then carries just that error.
  auto conn = NewClientConn(tls, t, true);
  if (!conn) {
    d.error = conn.error().text;
    return d;
  }
  SslPtr c = std::move(conn.value()), s(SSL_new(server));
  d.ok = test::Handshake(c.get(), s.get());
  // The generic error is a fallback: when verification or pinning refused the server, the rows
  // expect that reason in its place.
  if (!d.ok) d.error = ClientHandshakeError(c.get(), MakeError("handshake failed")).text;
  // Null when the client sent no server name, which leaves sni empty. It is read after a failed
  // handshake too, since the name arrives in the client's first message.
  if (const char* name = SSL_get_servername(s.get(), TLSEXT_NAMETYPE_host_name)) d.sni = name;
  // The certificate is borrowed from the SSL and must not be freed here.
  if (X509* peer = SSL_get0_peer_certificate(s.get())) {
    char cn[64] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    d.clientCn = cn;
  }
  return d;
}

CertItem ca(const std::string& file, const std::string& pem) { return CertItem{file, pem}; }

TEST(ClientTls, VerificationNamesPoolsAndPinning) {
  const Pki& pki = Pki::Get();
  // The server's own certificate must come first in the file, followed by the intermediate that
  // links it to the root.
  test::Shell("cd " + pki.Path("") + " && cat server.pem int.pem > server-chain.pem");
  SslCtxPtr served = backend(pki.Path("server-chain.pem"), pki.Path("server.key"));
  SslCtxPtr self = backend(pki.Path("self.pem"), pki.Path("self.key"));
  const CertItem root = ca("root.pem", pki.Pem("root"));
  // Pinning comes on top of verification: a wrong name fails with the verification error even when
  // the certificate is pinned. A pinned root does not match here because the backend never sends
  // it, while the pinned intermediate, sent and used in the chain, does.
  struct Case {
    const char* name;
    Side side;
    SSL_CTX* server;
    bool ok;
    std::string error, sni;
  } cases[] = {
      {"host name", {"localhost", "127.0.0.1", "", true, {root}}, served.get(), true, "", "localhost"},
      {"IP address, never sent as a name", {"", "127.0.0.1", "", true, {root}}, served.get(), true, "", ""},
      {"IPv6 address", {"", "::1", "", true, {root}}, served.get(), true, "", ""},
      {"a name the certificate lacks",
       {"other.example", "127.0.0.1", "", true, {root}},
       served.get(),
       false,
       "tls: failed to verify certificate: hostname mismatch",
       "other.example"},
      {"an address the certificate lacks",
       {"", "127.0.0.2", "", true, {root}},
       served.get(),
       false,
       "tls: failed to verify certificate: IP address mismatch",
       ""},
      {"skip", {"", "127.0.0.2", "skip", false, {}}, served.get(), true, "", ""},
      {"skip ignores the pool",
       {"", "127.0.0.1", "skip", true, {ca("k.pem", pki.Key("server"))}},
       served.get(),
       true,
       "",
       ""},
      {"Skip is not the word",
       {"", "127.0.0.1", "Skip", false, {}},
       served.get(),
       false,
       "tls: failed to verify certificate: unable to get local issuer certificate",
       ""},
      {"a pool that trusts nothing",
       {"", "127.0.0.1", "", true, {ca("k.pem", pki.Key("server"))}},
       served.get(),
       false,
       "tls: failed to verify certificate: unable to get local issuer certificate",
       ""},
      {"texts without CA files: the system's roots",
       {"", "127.0.0.1", "", false, {root}},
       served.get(),
       false,
       "tls: failed to verify certificate: unable to get local issuer certificate",
       ""},
      {"pinned intermediate",
       {"", "127.0.0.1", "cert", true, {root, ca("int.pem", pki.Pem("int"))}},
       served.get(),
       true,
       "",
       ""},
      {"pinned root that the backend does not send",
       {"", "127.0.0.1", "cert", true, {root}},
       served.get(),
       false,
       "Failed to verify server certificate",
       ""},
      {"pinned self-signed backend",
       {"localhost", "127.0.0.1", "cert", true, {ca("self.pem", pki.Pem("self"))}},
       self.get(),
       true,
       "",
       "localhost"},
      {"pinned, but the name does not verify",
       {"other.example", "127.0.0.1", "cert", true, {ca("self.pem", pki.Pem("self"))}},
       self.get(),
       false,
       "tls: failed to verify certificate: hostname mismatch",
       "other.example"},
      {"pinning without texts",
       {"", "127.0.0.1", "cert", false, {}},
       self.get(),
       false,
       "tls: failed to verify certificate: self-signed certificate",
       ""},
  };
  // Connections can print loading warnings; they are caught and dropped here, and the next test
  // checks their text.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    Tunnel t = connectTunnel(c.side);
    ClientTls tls = clientTls(t);
    Dial d = dial(tls, t, c.server);
    EXPECT_EQ(d.ok, c.ok) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
    EXPECT_EQ(d.sni, c.sni) << c.name;
  }
  testing::internal::GetCapturedStderr();
}

TEST(ClientTls, WarningsComeWithEveryConnection) {
  const Pki& pki = Pki::Get();
  Side side{"", "127.0.0.1", "", true, {ca("empty.pem", "no certificate here")}};
  Tunnel t = connectTunnel(side);
  // The second pair has a junk key. The warning names a pair by its index from 0, hence the " -
  // 1." below.
  t.Connect.Certs =
      std::vector<CertKeyPair>{{"client.pem", "client.key", pki.Pem("client"), pki.Key("client"), ""},
                               {"bad.pem", "bad.key", pki.Pem("client"), "junk", ""}};
  ClientTls tls = clientTls(t);
  const std::string warning =
      "Failed to load client certificate and private key: <0.0.0.0:9000 -> 127.0.0.1:443> - 1.";
  const std::string caWarning = "Falied to load CA certificate file: empty.pem.";
  // The same ClientTls is used twice and capture starts after it was built, so both warnings have
  // to come from each NewClientConn call.
  for (int i = 0; i < 2; ++i) {
    testing::internal::CaptureStderr();
    auto conn = NewClientConn(tls, t, true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(conn.ok());
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_NE(err.find(caWarning), std::string::npos) << err;
    EXPECT_LT(err.find(warning), err.find(caWarning)) << err;
    // The first pair is good and must not be reported.
    EXPECT_EQ(err.find(" - 0."), std::string::npos) << err;
  }
}

TEST(ClientTls, OffersTheFirstCertificateTheRequestAccepts) {
  const Pki& pki = Pki::Get();
  test::Shell("cd " + pki.Path("") + " && cat server.pem int.pem > server-chain.pem");
  Side side{"", "127.0.0.1", "skip", false, {}};
  Tunnel t = connectTunnel(side);
  // Order matters: "stranger" is tried before "client", whose text also holds its chain.
  t.Connect.Certs = std::vector<CertKeyPair>{{"s.pem", "s.key", pki.Pem("stranger"), pki.Key("stranger"), ""},
                                             {"c.pem", "c.key", pki.Chain("client"), pki.Key("client"), ""}};
  ClientTls tls = clientTls(t);
  struct Case {
    bool ask;
    std::string caFile;
    std::string offered;
  } cases[] = {
      {false, "", ""},
      {true, "", "stranger"},
      {true, pki.Path("int.pem"), "client"},
      {true, pki.Path("root.pem"), "client"},  // issuer of the intermediate sent along
      {true, pki.Path("other.pem"), "stranger"},
      {true, pki.Path("self.pem"), ""},
  };
  for (const Case& c : cases) {
    SslCtxPtr server = backend(pki.Path("server-chain.pem"), pki.Path("server.key"), c.ask, c.caFile);
    Dial d = dial(tls, t, server.get());
    EXPECT_TRUE(d.ok) << c.caFile;
    EXPECT_EQ(d.clientCn, c.offered) << c.caFile;
  }
}

TEST(ClientTls, ConnectionsThatCannotBeMade) {
  // In both rows the settings build without error and only NewClientConn refuses. A protocol name
  // in the TLS list must have at least one byte, and with neither server name nor address there is
  // nothing to verify the certificate against.
  struct Case {
    const char* name;
    Side side;
  } cases[] = {
      {"an empty protocol name", {"", "127.0.0.1", "skip", false, {}, "nextprotos: h2,,x"}},
      {"verification without a name", {"", "", "", false, {}, ""}},
  };
  for (const Case& c : cases) {
    Tunnel t = connectTunnel(c.side);
    ClientTls tls = clientTls(t);
    EXPECT_FALSE(NewClientConn(tls, t, true).ok()) << c.name;
  }
}

TEST(ClientTlsDeathTest, InvalidConnectSettingsEndTheProcess) {
  Tunnel t =
      connectTunnel(Side{"", "127.0.0.1", "skip", false, {}, "nextprotos: h2; curvepreferences: P-256"});
  EXPECT_EXIT(BuildClientTls(t, true), testing::ExitedWithCode(2),
              "Tunnel <0.0.0.0:9000 -> 127.0.0.1:443> connect settings is invalid.\n"
              "         Error: Invalid custom setting: \"CurvePreferences: P-256\".");
}

}  // namespace
}  // namespace ferrulink

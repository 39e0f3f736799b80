#include "tunnel/tls_server.hpp"

#include <gtest/gtest.h>

#include "support/tls_test_pki.hpp"

namespace ferrulink {
namespace {

using test::Pki;

CertItem caItem(const std::string& file, const std::string& pem) { return CertItem{file, pem}; }

Tunnel listenTunnel(const std::string& clientAuth, const std::string& clientVerify,
                    std::vector<CertItem> caDatas) {
  const Pki& pki = Pki::Get();
  Tunnel t;
  // These addresses and ports show up again in the message that InvalidListenSettingsEndTheProcess
  // expects, so change both together.
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 8443;
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 80;
  t.Listen.Certs =
      std::vector<CertKeyPair>{{"server.pem", "server.key", pki.Chain("server"), pki.Key("server"), ""}};
  t.Listen.ClientAuth = clientAuth;
  t.Listen.ClientVerify = clientVerify;
  // An empty list leaves CADatas as a new Tunnel has it, which is how
  // VerifyingWithoutPoolUsesTheSystemRoots gets a tunnel with no pool of its own.
  if (!caDatas.empty()) t.Listen.CADatas = std::move(caDatas);
  return t;
}

SslCtxPtr serverCtx(const Tunnel& t) {
  auto ctx = BuildServerTls(t, true);
  EXPECT_TRUE(ctx.ok()) << (ctx.ok() ? "" : ctx.error().text);
  return ctx.ok() ? std::move(ctx.value()) : nullptr;
}

// A client that does not check the server; it offers chainFile (leaf first,
// then whatever else it sends) when given.
SslCtxPtr clientCtx(const std::string& chainFile = "", const std::string& keyFile = "") {
  // A new context starts with SSL_VERIFY_NONE, so the client never refuses the server and a failed
  // handshake in the policy tests reflects the server's decision.
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!chainFile.empty()) test::UseCert(ctx.get(), chainFile, keyFile);
  return ctx;
}

// ok alone cannot tell a server that asked for a certificate from one that did not, since both may
// finish the handshake; sawCert is true when the server holds one afterwards.
struct Outcome {
  bool ok;
  bool sawCert;
};

Outcome connect(SSL_CTX* server, SSL_CTX* client) {
  SslPtr s(SSL_new(server)), c(SSL_new(client));
  // Handshake takes the client first, the reverse of this function's own parameters.
  bool ok = test::Handshake(c.get(), s.get());
  // The pointer is borrowed from s, which is freed on return, so only whether it is null leaves
  // this function.
  X509* peer = SSL_get0_peer_certificate(s.get());
  return {ok, peer != nullptr};
}

// Chain files of the clients: none, one no pool knows, one the root issued
// (through the intermediate).
struct Client {
  const char* name;
  // An empty chain makes clientCtx load nothing, so that client has no certificate to send.
  std::string chain, key;
};
std::vector<Client> clients() {
  const Pki& pki = Pki::Get();
  // The initializer of a static runs once per process, so the first call writes the file and later
  // ones reuse it. The intermediate follows the leaf so that a server whose pool holds only the
  // root can build the path between them.
  static bool written = [&] {
    test::Shell("cd " + pki.Path("") + " && cat client.pem int.pem > client-chain.pem");
    return true;
  }();
  (void)written;
  // The order is relied on: EachPolicyWithNoUnknownAndTrustedClient matches its expectations by
  // index, and other code takes the trusted client as element 2.
  return {{"none", "", ""},
          {"unknown", pki.Path("stranger.pem"), pki.Path("stranger.key")},
          {"trusted", pki.Path("client-chain.pem"), pki.Path("client.key")}};
}

TEST(ClientPolicyOf, ComparesTheLowerCasedWordUntrimmed) {
  struct Case {
    const char* word;
    ClientPolicy policy;
  } cases[] = {{"request", ClientPolicy::kRequest},
               {"ANY", ClientPolicy::kAny},
               {"Optional", ClientPolicy::kOptional},
               {"Required", ClientPolicy::kRequired},
               {" required", ClientPolicy::kNone},
               {"no", ClientPolicy::kNone},
               {"", ClientPolicy::kNone},
               {"require", ClientPolicy::kNone}};
  for (const Case& c : cases) EXPECT_EQ(ClientPolicyOf(c.word), c.policy) << c.word;
}

TEST(ServerTls, EachPolicyWithNoUnknownAndTrustedClient) {
  struct Case {
    const char* policy;
    // The pool holds only the root, so the stranger's certificate cannot be verified. request and
    // any let it pass because they do not verify; any and required refuse a client that sends
    // nothing; optional verifies only what is sent.
    bool none, unknown, trusted;  // handshake succeeds
  } cases[] = {
      {"no", true, true, true},        {"request", true, true, true},    {"any", false, true, true},
      {"optional", true, false, true}, {"required", false, false, true},
  };
  const Pki& pki = Pki::Get();
  for (const Case& c : cases) {
    SslCtxPtr server = serverCtx(listenTunnel(c.policy, "", {caItem("root.pem", pki.Pem("root"))}));
    auto all = clients();
    bool expected[] = {c.none, c.unknown, c.trusted};
    for (size_t i = 0; i < all.size(); ++i) {
      SslCtxPtr client = clientCtx(all[i].chain, all[i].key);
      Outcome o = connect(server.get(), client.get());
      EXPECT_EQ(o.ok, expected[i]) << c.policy << " with client " << all[i].name;
      // Under no, all three clients succeed just as they do under request, so only the absence of
      // a peer certificate shows that the server did not ask.
      if (std::string(c.policy) == "no") {
        EXPECT_FALSE(o.sawCert) << all[i].name;
      }
    }
  }
}

TEST(ServerTls, VerifyingWithoutPoolUsesTheSystemRoots) {
  SslCtxPtr server = serverCtx(listenTunnel("optional", "", {}));
  // optional would admit a client without a certificate, so this one sends its whole chain. The
  // test root is not among the system's roots, and the refusal shows that verification is not
  // skipped for lack of a pool.
  SslCtxPtr client = clientCtx(clients()[2].chain, clients()[2].key);
  EXPECT_FALSE(connect(server.get(), client.get()).ok);
}

TEST(ServerTls, PoolOfAnIntermediateVerifiesChainsEndingThere) {
  const Pki& pki = Pki::Get();
  // By default OpenSSL wants a chain to end at a self-signed root. Here the pool has only the
  // intermediate and the client sends only its leaf, so the handshake passes only if a partial
  // chain is accepted.
  SslCtxPtr server = serverCtx(listenTunnel("required", "", {caItem("int.pem", pki.Pem("int"))}));
  SslCtxPtr client = clientCtx(pki.Path("client.pem"), pki.Path("client.key"));
  EXPECT_TRUE(connect(server.get(), client.get()).ok);
}

TEST(ServerTls, Pinning) {
  const Pki& pki = Pki::Get();
  // forged.pem starts with the stranger's certificate, whose key the client holds, and merely
  // appends the pinned one. extra.pem adds to a good chain a certificate that plays no part in it.
  test::Shell("cd " + pki.Path("") +
              " && cat stranger.pem client.pem > forged.pem"
              " && cat client.pem int.pem self.pem > extra.pem");
  // With the exact word cert, a certificate from the list must also turn up at the client. Under
  // request and any, which do not verify, only the leaf counts, as its key is the only one the
  // client proves to hold. Under optional and required the match must be both sent and part of the
  // verified chain: a pinned root that was not sent fails, and so does an extra certificate
  // outside the chain.
  struct Case {
    const char* name;
    const char* policy;
    const char* verify;
    std::vector<CertItem> cas;
    std::string chain, key;
    bool ok;
  } cases[] = {
      {"own certificate pinned, not verified",
       "request",
       "cert",
       {caItem("c", pki.Pem("client"))},
       pki.Path("client.pem"),
       pki.Path("client.key"),
       true},
      {"no certificate", "request", "cert", {caItem("c", pki.Pem("client"))}, "", "", false},
      {"no certificate, optional", "optional", "cert", {caItem("r", pki.Pem("root"))}, "", "", false},
      {"pinned certificate sent after an own one",
       "request",
       "cert",
       {caItem("c", pki.Pem("client"))},
       pki.Path("forged.pem"),
       pki.Path("stranger.key"),
       false},
      {"unverifiable issuer but itself pinned, any",
       "any",
       "cert",
       {caItem("s", pki.Pem("stranger"))},
       pki.Path("stranger.pem"),
       pki.Path("stranger.key"),
       true},
      {"pinned intermediate of a verified chain",
       "required",
       "cert",
       {caItem("i", pki.Pem("int"))},
       pki.Path("client-chain.pem"),
       pki.Path("client.key"),
       true},
      {"pinned root not sent",
       "required",
       "cert",
       {caItem("r", pki.Pem("root"))},
       pki.Path("client-chain.pem"),
       pki.Path("client.key"),
       false},
      {"pinned extra certificate outside the verified chain",
       "optional",
       "cert",
       {caItem("r", pki.Pem("root")), caItem("s", pki.Pem("self"))},
       pki.Path("extra.pem"),
       pki.Path("client.key"),
       false},
      {"key block first, then the certificate",
       "request",
       "cert",
       {caItem("k", pki.Key("client") + pki.Pem("client"))},
       pki.Path("client.pem"),
       pki.Path("client.key"),
       true},
      {"Cert is not the word",
       "request",
       "Cert",
       {caItem("c", pki.Pem("client"))},
       pki.Path("stranger.pem"),
       pki.Path("stranger.key"),
       true},
      {"cert with a trailing blank is not the word",
       "request",
       "cert ",
       {caItem("c", pki.Pem("client"))},
       pki.Path("stranger.pem"),
       pki.Path("stranger.key"),
       true},
      {"policy none never checks", "no", "cert", {caItem("c", pki.Pem("client"))}, "", "", true},
  };
  clients();  // writes client-chain.pem
  for (const Case& c : cases) {
    SslCtxPtr server = serverCtx(listenTunnel(c.policy, c.verify, c.cas));
    SslCtxPtr client = clientCtx(c.chain, c.key);
    EXPECT_EQ(connect(server.get(), client.get()).ok, c.ok) << c.name;
  }
}

TEST(ServerTls, WarnsForEntriesThatDoNotLoadAndServesWithTheRest) {
  const Pki& pki = Pki::Get();
  // keyonly.pem holds a key and no certificate, so it adds nothing to the pool. Its warning is due
  // even under no, where clients are not asked for certificates.
  Tunnel t =
      listenTunnel("no", "", {caItem("keyonly.pem", pki.Key("client")), caItem("root.pem", pki.Pem("root"))});
  // The broken pair goes in front so that loading has to carry on past it to reach the good one.
  t.Listen.Certs->insert(t.Listen.Certs->begin(),
                         CertKeyPair{"broken.pem", "broken.key", "junk", "junk", ""});
  testing::internal::CaptureStderr();
  SslCtxPtr server = serverCtx(t);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to load server certificate: broken.pem."), std::string::npos) << err;
  EXPECT_NE(err.find("Falied to load CA certificate file: keyonly.pem."), std::string::npos) << err;
  EXPECT_EQ(err.find("root.pem"), std::string::npos) << err;
  SslCtxPtr client = clientCtx();
  EXPECT_TRUE(connect(server.get(), client.get()).ok);
}

TEST(ServerTls, NoCertificateLoadedCannotServe) {
  Tunnel t = listenTunnel("no", "", {});
  t.Listen.Certs = std::vector<CertKeyPair>{{"a.pem", "a.key", "junk", "junk", ""}};
  testing::internal::CaptureStderr();
  auto ctx = BuildServerTls(t, true);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ctx.ok());
}

TEST(ServerTlsDeathTest, InvalidListenSettingsEndTheProcess) {
  Tunnel t = listenTunnel("no", "", {});
  t.Listen.Custom = "maxversion: tls9";
  EXPECT_EXIT(BuildServerTls(t, true), testing::ExitedWithCode(2),
              "Tunnel <127.0.0.1:8443 -> 127.0.0.1:80> listen settings is invalid.");
}

// An ECDSA and an RSA pair in either order: each client gets the pair whose
// key it can use (below TLS 1.3 the suites decide, in TLS 1.3 the signature
// algorithms); one that can use both gets the first.
TEST(ServerTls, PicksThePairThatSuitsTheClient) {
  const Pki& pki = Pki::Get();
  const CertKeyPair ecdsa{"self.pem", "self.key", pki.Pem("self"), pki.Key("self"), ""};
  const CertKeyPair rsa{"rsa.pem", "rsa.key", pki.Pem("rsa"), pki.Key("rsa"), ""};
  struct Case {
    const char* name;
    int version;
    const char* suites;   // TLS 1.2 only
    const char* sigalgs;  // none: OpenSSL's
    const char* served;   // common name; null: the first pair's
  } cases[] = {
      {"TLS 1.2, ECDHE-RSA suites only", TLS1_2_VERSION,
       "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305", nullptr, "rsa server"},
      {"TLS 1.2, ECDHE-ECDSA suites only", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", nullptr, "self"},
      {"TLS 1.2, both kinds of suite", TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256", nullptr, nullptr},
      {"TLS 1.2, a suite the server does not offer beside an RSA one", TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256", nullptr, "rsa server"},
      {"TLS 1.3, RSA-PSS signatures only", TLS1_3_VERSION, nullptr, "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384",
       "rsa server"},
      {"TLS 1.3, ECDSA signatures only", TLS1_3_VERSION, nullptr, "ecdsa_secp256r1_sha256", "self"},
      {"TLS 1.3, both", TLS1_3_VERSION, nullptr, "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256", nullptr},
  };
  for (bool ecdsaFirst : {true, false}) {
    Tunnel t = listenTunnel("no", "", {});
    t.Listen.Certs = ecdsaFirst ? std::vector<CertKeyPair>{ecdsa, rsa} : std::vector<CertKeyPair>{rsa, ecdsa};
    SslCtxPtr server = serverCtx(t);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ecdsaFirst ? ", ECDSA pair first" : ", RSA pair first"));
      SslCtxPtr client = clientCtx();
      SSL_CTX_set_min_proto_version(client.get(), c.version);
      SSL_CTX_set_max_proto_version(client.get(), c.version);
      if (c.suites) {
        ASSERT_EQ(SSL_CTX_set_cipher_list(client.get(), c.suites), 1);
      }
      if (c.sigalgs) {
        ASSERT_EQ(SSL_CTX_set1_sigalgs_list(client.get(), c.sigalgs), 1);
      }
      SslPtr s(SSL_new(server.get())), cl(SSL_new(client.get()));
      SSL_set_tlsext_host_name(cl.get(), "localhost");
      ASSERT_TRUE(test::Handshake(cl.get(), s.get()));
      EXPECT_EQ(SSL_version(cl.get()), c.version);
      char cn[64] = "";
      X509_NAME_get_text_by_NID(X509_get_subject_name(SSL_get0_peer_certificate(cl.get())), NID_commonName,
                                cn, sizeof cn);
      EXPECT_STREQ(cn, c.served ? c.served : ecdsaFirst ? "self" : "rsa server");
    }
  }
}

// A session resumes on the tunnel that made it and on no other, and not at
// all with tickets disabled.
TEST(ServerTls, SessionsResumeOnlyOnTheirOwnTunnel) {
  const Pki& pki = Pki::Get();
  Tunnel plain = listenTunnel("request", "", {caItem("root.pem", pki.Pem("root"))});
  Tunnel noTickets = plain;
  noTickets.Listen.Custom = "sessionticketsdisabled: true";
  // a and b are built from the same description, so only something each context holds for itself
  // can keep b from resuming a session made by a.
  SslCtxPtr a = serverCtx(plain), b = serverCtx(plain), off = serverCtx(noTickets);
  SslCtxPtr client = clientCtx();
  auto sessionFrom = [&](SSL_CTX* server) {
    SslPtr s(SSL_new(server)), c(SSL_new(client.get()));
    EXPECT_TRUE(test::Handshake(c.get(), s.get()));
    SSL_shutdown(c.get());  // a session of a connection not closed cleanly is dropped
    return std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>(SSL_get1_session(c.get()),
                                                                     SSL_SESSION_free);
  };
  auto resumes = [&](SSL_CTX* server, SSL_SESSION* session) {
    SslPtr s(SSL_new(server)), c(SSL_new(client.get()));
    SSL_set_session(c.get(), session);
    EXPECT_TRUE(test::Handshake(c.get(), s.get()));
    // A refused session falls back to a full handshake, which succeeds too, so only this flag
    // tells the two apart.
    return SSL_session_reused(c.get()) == 1;
  };
  auto fromA = sessionFrom(a.get());
  EXPECT_TRUE(resumes(a.get(), fromA.get()));
  EXPECT_FALSE(resumes(b.get(), fromA.get()));
  auto fromOff = sessionFrom(off.get());
  EXPECT_FALSE(resumes(off.get(), fromOff.get()));
}

}  // namespace
}  // namespace ferrulink

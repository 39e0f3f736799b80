#include "tunnel/tls_server.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "base/build.hpp"
#include "base/text.hpp"
#include "console/status.hpp"
#include "tunnel/custom.hpp"
#include "tunnel/pinning.hpp"
#include "tunnel/tls_tickets.hpp"

namespace ferrulink {
namespace {

// The key type that TLS 1.2 suites name for a pair's key (NID_undef: one
// they do not name, which the handshake itself decides on).
int authOf(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return NID_auth_rsa;
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return NID_auth_ecdsa;
    case EVP_PKEY_DSA:
      return NID_auth_dss;
    default:
      return NID_undef;
  }
}

// Below TLS 1.3 the suite fixes the key type: a pair can serve only when a
// suite that both sides offer at the negotiated version uses its key.
bool suitesAllow(SSL* ssl, const ServingPair& pair) {
  const int version = SSL_version(ssl);
  if (version >= TLS1_3_VERSION) return true;
  const int auth = authOf(pair.key.get());
  if (auth == NID_undef) return true;
  // An RSA-PSS key signs but cannot decrypt an RSA key exchange.
  const bool signOnly = EVP_PKEY_get_base_id(pair.key.get()) == EVP_PKEY_RSA_PSS;
  STACK_OF(SSL_CIPHER)* offered = SSL_get_client_ciphers(ssl);
  STACK_OF(SSL_CIPHER)* own = SSL_get_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(offered, i);
    // TLS 1.3 suites name no key type; of the others only the lowest
    // version needs a check.
    if (SSL_CIPHER_get_auth_nid(c) != auth || (signOnly && SSL_CIPHER_get_kx_nid(c) == NID_kx_rsa) ||
        (version < TLS1_2_VERSION && std::strcmp(SSL_CIPHER_get_version(c), "TLSv1.2") == 0)) {
      continue;
    }
    for (int j = 0; j < sk_SSL_CIPHER_num(own); ++j) {
      if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(own, j)) == SSL_CIPHER_get_id(c)) return true;
    }
  }
  return false;
}

// With several pairs the first that covers the name the client asked for
// and suits the client (its signature algorithms and groups, and below TLS
// 1.3 its suites) serves; otherwise the first that suits it, otherwise the
// first.
int choosePair(SSL* ssl, void*) {
  const TlsContextData& data = ContextData(ssl);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const ServingPair* usable = nullptr;
  for (const ServingPair& pair : data.pairs) {
    if (!(SSL_check_chain(ssl, pair.leaf.get(), pair.key.get(), pair.extra.get()) & CERT_PKEY_VALID) ||
        !suitesAllow(ssl, pair)) {
      continue;
    }
    if (name && X509_check_host(pair.leaf.get(), name, 0, 0, nullptr) == 1) {
      return UsePair(ssl, pair) ? 1 : 0;
    }
    if (!usable) usable = &pair;
  }
  return UsePair(ssl, usable ? *usable : data.pairs.front()) ? 1 : 0;
}

int verifyModeOf(ClientPolicy policy) {
  switch (policy) {
    case ClientPolicy::kNone:
      return SSL_VERIFY_NONE;
    case ClientPolicy::kRequest:
    case ClientPolicy::kOptional:
      return SSL_VERIFY_PEER;
    case ClientPolicy::kAny:
    case ClientPolicy::kRequired:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  return SSL_VERIFY_NONE;
}

// With shared ticket keys the instances of a fleet must agree on the
// session id context, or none would resume another's session; it comes
// from what decides whether a client may be let in, so that a session of a
// tunnel that checks clients less strictly never resumes on a stricter one.
bool sharedSessionContext(const TCPListen& listen, unsigned char (&sid)[SSL_MAX_SID_CTX_LENGTH]) {
  std::string basis =
      "ferrulink tickets\n" + ToLowerAscii(listen.ClientAuth) + "\n" + listen.ClientVerify + "\n";
  if (listen.CADatas) {
    for (const CertItem& ca : *listen.CADatas) basis += ca.CertPem + "\n";
  }
  unsigned int len = 0;
  static_assert(SSL_MAX_SID_CTX_LENGTH == 32);
  return EVP_Digest(basis.data(), basis.size(), sid, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

}  // namespace

ClientPolicy ClientPolicyOf(std::string_view clientAuth) {
  std::string word = ToLowerAscii(clientAuth);
  if (word == "request") return ClientPolicy::kRequest;
  if (word == "any") return ClientPolicy::kAny;
  if (word == "optional") return ClientPolicy::kOptional;
  if (word == "required") return ClientPolicy::kRequired;
  return ClientPolicy::kNone;
}

Result<SslCtxPtr> BuildServerTls(const Tunnel& tunnel, bool mono) {
  const TCPListen& listen = tunnel.Listen;
  auto made = NewTlsContext(true);
  if (!made) return made.error();
  SslCtxPtr ctx = std::move(made.value());
  SSL_CTX* c = ctx.get();
  TlsContextData& data = ContextData(c);

  ClientPolicy policy = ClientPolicyOf(listen.ClientAuth);
  TlsSide side;
  side.certs = &listen.Certs;
  side.verifyMode = verifyModeOf(policy);
  side.verifyChain = policy == ClientPolicy::kOptional || policy == ClientPolicy::kRequired;
  if (Count(listen.CADatas) > 0) side.pool = &listen.CADatas;
  if (listen.ClientVerify == "cert") {
    side.pinned = &listen.CADatas;
    // The pinning check cannot match a client that sent nothing: refuse it
    // under every policy that asks for a certificate.
    if (policy != ClientPolicy::kNone) side.verifyMode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  side.crls = &listen.CRLDatas;
  auto failures = BuildTlsSide(c, side);
  if (!failures) return failures.error();
  if (Count(listen.CRLDatas) > 0) RefuseRevokedResumption(c);
  const std::string label = tunnel.Name();
  ReportTlsFailures(failures.value(), true, label, mono);

  TlsSettings settings;
  FatalIf(applyCustom(listen.Custom, settings), 2, mono, "Tunnel %s listen settings is invalid.", {label});
  if (Err err = ApplyTlsSettings(c, settings)) return *err;

  if (data.pairs.empty()) return MakeError("tls: no server certificate could be loaded");
  if (data.pairs.size() == 1) {
    const ServingPair& pair = data.pairs.front();
    if (SSL_CTX_use_cert_and_key(c, pair.leaf.get(), pair.key.get(), pair.extra.get(), 1) != 1) {
      return MakeError(OpenSslErrorText("tls: the server certificate is refused"));
    }
  } else {
    SSL_CTX_set_cert_cb(c, choosePair, nullptr);
  }

  // A server that asks for client certificates cannot resume sessions
  // without a session id context; a random one per tunnel also keeps the
  // sessions of two tunnels apart. Ticket keys are random per context
  // unless a key file gives them.
  unsigned char sid[SSL_MAX_SID_CTX_LENGTH];
  bool sidMade = RAND_bytes(sid, sizeof sid) == 1;
  if (listen.TicketKeysData) {
    std::string text = *listen.TicketKeysData;
    if (Err err = UseTicketKeys(c, text)) return *err;
    sidMade = sharedSessionContext(listen, sid);
  }
  if (!sidMade || SSL_CTX_set_session_id_context(c, sid, sizeof sid) != 1) {
    return MakeError(OpenSslErrorText("tls: cannot set the session id context"));
  }
  data.sessionContext.assign(sid, sid + sizeof sid);
  return ctx;
}

Err CarryResumption(SSL_CTX* from, SSL_CTX* to) {
  const std::vector<unsigned char>& sid = ContextData(from).sessionContext;
  unsigned char keys[80];
  if (SSL_CTX_get_tlsext_ticket_keys(from, keys, sizeof keys) != 1 ||
      SSL_CTX_set_tlsext_ticket_keys(to, keys, sizeof keys) != 1 || sid.empty() ||
      SSL_CTX_set_session_id_context(to, sid.data(), static_cast<unsigned>(sid.size())) != 1) {
    OPENSSL_cleanse(keys, sizeof keys);
    return MakeError(OpenSslErrorText("tls: cannot carry the ticket keys over"));
  }
  OPENSSL_cleanse(keys, sizeof keys);
  ContextData(to).sessionContext = sid;
  return {};
}

Result<SslPtr> NewServerConn(SSL_CTX* ctx) {
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return MakeError(OpenSslErrorText("tls: cannot make a connection object"));
  SSL_set_accept_state(ssl.get());
  return ssl;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

#include "tunnel/tls_settings.hpp"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>

#include <ctime>

#include "base/build.hpp"
#include "base/crl.hpp"
#include "base/keypair.hpp"
#include "console/status.hpp"
#include "tunnel/pinning.hpp"
#include "tunnel/tls_channel.hpp"

namespace ferrulink {
namespace {

void freeContextData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<TlsContextData*>(ptr);
}

int contextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeContextData);
  return index;
}

int pinIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int groupNid(uint16_t id) {
  switch (id) {
    case 23:
      return NID_X9_62_prime256v1;
    case 24:
      return NID_secp384r1;
    case 25:
      return NID_secp521r1;
    case 29:
      return NID_X25519;
    default:
      return NID_undef;
  }
}

// Picks by the server's own order of preference. With no protocol in common
// the handshake ends with a fatal alert (no_application_protocol).
int selectProto(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  for (const std::string& mine : ContextData(ssl).serverProtos) {
    for (unsigned int pos = 0; pos < inlen;) {
      unsigned int len = in[pos];
      if (pos + 1 + len > inlen) break;
      std::string_view theirs(reinterpret_cast<const char*>(in + pos + 1), len);
      if (!mine.empty() && theirs == mine) {
        *out = in + pos + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      pos += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The OpenSSL names of the suites, in order; ids OpenSSL does not know are
// left out.
Result<std::string> suiteNames(SSL_CTX* ctx, const std::vector<uint16_t>& ids) {
  SslPtr probe(SSL_new(ctx));
  if (!probe) return MakeError(OpenSslErrorText("tls: cannot make a connection object"));
  std::string names;
  for (uint16_t id : ids) {
    const unsigned char wire[2] = {static_cast<unsigned char>(id >> 8),
                                   static_cast<unsigned char>(id & 0xFF)};
    if (const SSL_CIPHER* cipher = SSL_CIPHER_find(probe.get(), wire)) {
      if (!names.empty()) names += ':';
      names += SSL_CIPHER_get_name(cipher);
    }
  }
  return names;
}

// TLS 1.2 suites of a server given none: ECDHE with AEAD ciphers, by the
// server's preference. TLS 1.0 and 1.1 have no such suite; a side that
// asks for them gets OpenSSL's other suites after these.
constexpr const char* kServerSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kOldVersionSuites = ":ALL:!COMPLEMENTOFDEFAULT:!eNULL";
// TLS 1.3 by the same profile: AES-128 before AES-256, which costs 40 % more
// rounds on a machine without AES instructions.
constexpr const char* kServerTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace

std::string OpenSslErrorText(std::string_view fallback) {
  std::string text;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

ServingPair ToServingPair(KeyPair pair) {
  ServingPair serving;
  serving.extra.reset(sk_X509_new_null());
  for (size_t i = 0; i < pair.chain.size(); ++i) {
    if (i == 0) {
      serving.leaf = std::move(pair.chain[0]);
    } else if (sk_X509_push(serving.extra.get(), pair.chain[i].get()) > 0) {
      (void)pair.chain[i].release();  // the stack owns it now
    }
  }
  serving.key = std::move(pair.key);
  return serving;
}

bool UsePair(SSL* ssl, const ServingPair& pair) {
  return SSL_use_cert_and_key(ssl, pair.leaf.get(), pair.key.get(), pair.extra.get(), 1) == 1;
}

Result<SslCtxPtr> NewTlsContext(bool server) {
  SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return MakeError(OpenSslErrorText("tls: cannot make a context"));
  auto* data = new TlsContextData;
  data->server = server;
  if (SSL_CTX_set_ex_data(ctx.get(), contextIndex(), data) != 1) {
    delete data;
    return MakeError(OpenSslErrorText("tls: cannot attach context data"));
  }
  // An idle connection then holds no read or write buffer.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  // Resumption goes by tickets alone: a per-context cache of sessions would
  // grow with the number of clients. The client side keeps no sessions, so
  // asking a server for tickets would only make it work for nothing.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (!server) SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  // After the handshake only reads may read (see TlsChannel); a TLS 1.2
  // renegotiation would let a write read too.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  PrepareTakeover(ctx.get());
  return ctx;
}

TlsContextData& ContextData(SSL_CTX* ctx) {
  return *static_cast<TlsContextData*>(SSL_CTX_get_ex_data(ctx, contextIndex()));
}

const TlsContextData& ContextData(const SSL* ssl) {
  return *static_cast<const TlsContextData*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
}

bool PeerChecked(const SSL* ssl) {
  auto* data = static_cast<const TlsContextData*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
  return data == nullptr || data->verifyChain || data->pinning;
}

void MarkPinRefused(SSL* ssl) { SSL_set_ex_data(ssl, pinIndex(), reinterpret_cast<void*>(1)); }

bool PinRefused(const SSL* ssl) { return SSL_get_ex_data(ssl, pinIndex()) != nullptr; }

namespace {

// TLS 1.0 or 1.1 named on a side.
bool oldVersion(const TlsSettings& settings) {
  auto old = [](const std::optional<uint16_t>& v) { return v && *v < TLS1_2_VERSION; };
  return old(settings.minVersion) || old(settings.maxVersion);
}

Err applyVersions(SSL_CTX* ctx, const TlsSettings& settings) {
  if (settings.minVersion && SSL_CTX_set_min_proto_version(ctx, *settings.minVersion) != 1) {
    return MakeError(OpenSslErrorText("tls: the lowest version is refused"));
  }
  if (settings.maxVersion && SSL_CTX_set_max_proto_version(ctx, *settings.maxVersion) != 1) {
    return MakeError(OpenSslErrorText("tls: the highest version is refused"));
  }
  // OpenSSL's default security level rules out the SHA-1 signatures that
  // TLS 1.0 and 1.1 need; a side that names such a version wants it usable.
  if (oldVersion(settings)) SSL_CTX_set_security_level(ctx, 0);
  return std::nullopt;
}

Err applySuites(SSL_CTX* ctx, const TlsSettings& settings, bool server) {
  if (settings.cipherSuites) {
    auto names = suiteNames(ctx, *settings.cipherSuites);
    if (!names) return names.error();
    // When no named suite is usable OpenSSL reports "no cipher match" but
    // still keeps a list without TLS 1.2 suites, so that only TLS 1.3 can
    // be negotiated; that is the outcome wanted, not an error.
    SSL_CTX_set_cipher_list(ctx, names.value().empty() ? "!ALL" : names.value().c_str());
    ERR_clear_error();
  } else if (server) {
    std::string suites = kServerSuites;
    if (oldVersion(settings)) suites += kOldVersionSuites;
    if (SSL_CTX_set_cipher_list(ctx, suites.c_str()) != 1) {
      return MakeError(OpenSslErrorText("tls: the default suites are refused"));
    }
  }
  if (server) {
    // The client's order would let it pick a weaker suite than both sides
    // offer; one that puts ChaCha20 first (no AES instructions) keeps it.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    if (SSL_CTX_set_ciphersuites(ctx, kServerTls13Suites) != 1) {
      return MakeError(OpenSslErrorText("tls: the TLS 1.3 suites are refused"));
    }
  }
  return std::nullopt;
}

Err applyGroups(SSL_CTX* ctx, const TlsSettings& settings) {
  if (!settings.curves) return std::nullopt;
  std::vector<int> nids;
  for (uint16_t id : *settings.curves) {
    int nid = groupNid(id);
    // OpenSSL refuses a list with a repeat, silently.
    if (nid != NID_undef && std::find(nids.begin(), nids.end(), nid) == nids.end()) nids.push_back(nid);
  }
  if (!nids.empty() && SSL_CTX_set1_groups(ctx, nids.data(), nids.size()) != 1) {
    return MakeError(OpenSslErrorText("tls: the group list is refused"));
  }
  return std::nullopt;
}

Err applyProtocols(SSL_CTX* ctx, const TlsSettings& settings, TlsContextData& data) {
  if (!settings.nextProtos) return std::nullopt;
  if (data.server) {
    data.serverProtos = *settings.nextProtos;
    SSL_CTX_set_alpn_select_cb(ctx, selectProto, nullptr);
    return std::nullopt;
  }
  std::string wire;
  data.invalidProtos = false;
  for (const std::string& proto : *settings.nextProtos) {
    if (proto.empty() || proto.size() > 255) data.invalidProtos = true;
    wire += static_cast<char>(proto.size());
    wire += proto;
  }
  if (!data.invalidProtos && SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                                     static_cast<unsigned int>(wire.size())) != 0) {
    return MakeError(OpenSslErrorText("tls: the protocol list is refused"));
  }
  return std::nullopt;
}

void applyTickets(SSL_CTX* ctx, const TlsSettings& settings, bool server) {
  if (!server) return;
  if (settings.sessionTicketsDisabled) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
  } else {
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    // One TLS 1.3 ticket per handshake is what a resuming client uses;
    // OpenSSL's second one is work on every full handshake.
    SSL_CTX_set_num_tickets(ctx, 1);
  }
}

}  // namespace

Err ApplyTlsSettings(SSL_CTX* ctx, const TlsSettings& settings) {
  TlsContextData& data = ContextData(ctx);
  if (Err err = applyVersions(ctx, settings)) return err;
  if (Err err = applySuites(ctx, settings, data.server)) return err;
  if (Err err = applyGroups(ctx, settings)) return err;
  if (Err err = applyProtocols(ctx, settings, data)) return err;
  applyTickets(ctx, settings, data.server);
  data.dynamicRecordSizing = !settings.dynamicRecordSizingDisabled;
  return std::nullopt;
}

namespace {

// The revocation lists join the pool: the peer's own certificate must then
// be covered by its issuer's list, and one that a list revokes fails its
// verification as an untrusted one does. Expiry was checked at loading; a
// list that expires later makes verification fail from then on.
Err addCrls(SSL_CTX* ctx, const std::vector<CertItem>& texts) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const CertItem& item : texts) {
    auto crls = ParseCrls(item.CertPem, time(nullptr));
    if (!crls) return MakeError(crls.error().text + ": " + item.CertFile);
    for (const X509CrlPtr& crl : crls.value()) {
      if (X509_STORE_add_crl(store, crl.get()) != 1)
        return MakeError(OpenSslErrorText("tls: cannot add a CRL"));
    }
  }
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_CRL_CHECK);
  return std::nullopt;
}

}  // namespace

Result<TlsFailures> BuildTlsSide(SSL_CTX* ctx, const TlsSide& side) {
  TlsContextData& data = ContextData(ctx);
  TlsFailures failures;

  if (side.certs && *side.certs) {
    const std::vector<CertKeyPair>& entries = **side.certs;
    for (size_t i = 0; i < entries.size(); ++i) {
      const CertKeyPair& entry = entries[i];
      auto pair = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
      if (!pair) {
        failures.certs.push_back({static_cast<int>(i), entry.CertFile, pair.error()});
        continue;
      }
      data.pairs.push_back(ToServingPair(std::move(pair.value())));
    }
  }

  data.verifyMode = side.verifyMode;
  data.verifyChain = side.verifyChain;
  if (side.pool) {
    X509StorePtr pool = NewCaPool();
    // Named in a server's certificate request, so that a client can pick a
    // certificate that one of them issued.
    STACK_OF(X509_NAME)* names = data.server ? sk_X509_NAME_new_null() : nullptr;
    if (!pool || (data.server && !names)) {
      sk_X509_NAME_free(names);
      return MakeError(OpenSslErrorText("tls: cannot make the CA pool"));
    }
    if (*side.pool) {
      for (const CertItem& item : **side.pool) {
        if (!AddToPool(pool.get(), item.CertPem, names)) failures.cas.push_back(item.CertFile);
      }
    }
    SSL_CTX_set_cert_store(ctx, pool.release());
    if (names) SSL_CTX_set_client_CA_list(ctx, names);
  } else if (data.verifyChain && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return MakeError(OpenSslErrorText("tls: cannot load the system's trusted roots"));
  }

  if (side.crls && *side.crls && !(*side.crls)->empty()) {
    if (Err err = addCrls(ctx, **side.crls)) return *err;
  }

  if (side.pinned) {
    data.pinning = true;
    data.pinned = PinnedBlocks(*side.pinned);
  }
  SSL_CTX_set_verify(ctx, data.verifyMode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyPeer, nullptr);
  return failures;
}

void ReportTlsFailures(const TlsFailures& failures, bool server, const std::string& label, bool mono) {
  for (const TlsFailures::Cert& cert : failures.certs) {
    if (server) {
      Warn(cert.error, mono, "Failed to load server certificate: %s.", {cert.file});
    } else {
      Warn(cert.error, mono, "Failed to load client certificate and private key: %s - %d.",
           {label, cert.entry});
    }
  }
  for (const std::string& file : failures.cas) {
    Warn(mono, "Falied to load CA certificate file: %s.", {file});
  }
}

X509StorePtr NewCaPool() {
  X509StorePtr pool(X509_STORE_new());
  if (pool) X509_STORE_set_flags(pool.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return pool;
}

bool AddToPool(X509_STORE* pool, std::string_view pem, STACK_OF(X509_NAME) * names) {
  bool added = false;
  for (const X509Ptr& cert : PoolCertificates(pem)) {
    if (X509_STORE_add_cert(pool, cert.get()) != 1) {
      ERR_clear_error();
      continue;
    }
    added = true;
    if (names) {
      if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert.get()))) {
        if (sk_X509_NAME_push(names, name) <= 0) X509_NAME_free(name);
      }
    }
  }
  return added;
}

int VerifyPeer(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const TlsContextData& data = ContextData(ssl);
  if (data.verifyChain && X509_verify_cert(store) <= 0) return 0;
  if (data.pinning && CheckPinnedStore(store, data.verifyChain, data.pinned,
                                       data.server ? PinSide::kListen : PinSide::kConnect)) {
    // Ends the handshake with a bad_certificate alert.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    MarkPinRefused(ssl);
    return 0;
  }
  return 1;
}

RecordSizer RecordSizerFor(const SSL* ssl) { return RecordSizer(ContextData(ssl).dynamicRecordSizing); }

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

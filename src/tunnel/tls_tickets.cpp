#include "tunnel/tls_tickets.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>

#include "base/build.hpp"
#include "base/ticket_keys.hpp"

namespace ferrulink {

namespace {

void freeKeys(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TicketKeys*>(ptr); }

int keysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKeys);
  return index;
}

bool initMac(EVP_MAC_CTX* hctx, const TicketKey& k) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  return EVP_MAC_init(hctx, k.hmac.data(), k.hmac.size(), params) == 1;
}

// 1: the ticket's key is the current one; 2: a previous one, so the ticket
// is renewed; 0: an unknown key, a full handshake; -1: a failure.
int ticketKeyCb(SSL* ssl, unsigned char name[16], unsigned char iv[EVP_MAX_IV_LENGTH], EVP_CIPHER_CTX* cctx,
                EVP_MAC_CTX* hctx, int enc) {
  const auto* keys = static_cast<const TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keysIndex()));
  if (!keys || keys->keys.empty()) return -1;
  if (enc) {
    const TicketKey& k = keys->keys.front();
    std::memcpy(name, k.name.data(), k.name.size());
    if (RAND_bytes(iv, 16) != 1) return -1;
    if (EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k.aes.data(), iv) != 1) return -1;
    return initMac(hctx, k) ? 1 : -1;
  }
  for (size_t i = 0; i < keys->keys.size(); ++i) {
    const TicketKey& k = keys->keys[i];
    if (CRYPTO_memcmp(name, k.name.data(), k.name.size()) != 0) continue;
    if (EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k.aes.data(), iv) != 1) return -1;
    if (!initMac(hctx, k)) return -1;
    return i == 0 ? 1 : 2;
  }
  return 0;
}

bool revoked(X509_STORE* store, X509* peer) {
  bool found = false;
  X509_STORE_lock(store);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; !found && i < sk_X509_OBJECT_num(objects); ++i) {
    X509_CRL* crl = X509_OBJECT_get0_X509_CRL(sk_X509_OBJECT_value(objects, i));
    X509_REVOKED* entry = nullptr;
    found = crl && X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(peer)) == 0 &&
            X509_CRL_get0_by_cert(crl, &entry, peer) == 1;
  }
  X509_STORE_unlock(store);
  return found;
}

// OpenSSL's own answers for each status, but a revoked client's session is
// not used.
SSL_TICKET_RETURN revokedTicketCb(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t,
                                  SSL_TICKET_STATUS status, void*) {
  switch (status) {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW: {
      X509* peer = SSL_SESSION_get0_peer(session);
      if (peer && revoked(SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)), peer))
        return SSL_TICKET_RETURN_IGNORE_RENEW;
      return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
    }
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT:
      return SSL_TICKET_RETURN_IGNORE_RENEW;
    default:
      return SSL_TICKET_RETURN_ABORT;
  }
}

}  // namespace

Err UseTicketKeys(SSL_CTX* ctx, std::string& text) {
  auto keys = std::make_unique<TicketKeys>();
  Err err = ParseTicketKeys(text, *keys);
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  if (err) return err;
  if (SSL_CTX_set_ex_data(ctx, keysIndex(), keys.get()) != 1)
    return MakeError("tls: cannot keep the ticket keys");
  (void)keys.release();  // the context owns them now
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketKeyCb);
  return std::nullopt;
}

void RefuseRevokedResumption(SSL_CTX* ctx) {
  SSL_CTX_set_session_ticket_cb(ctx, nullptr, revokedTicketCb, nullptr);
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

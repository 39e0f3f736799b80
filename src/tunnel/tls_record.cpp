#include "tunnel/tls_record.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>

#include "base/build.hpp"

namespace ferrulink::tls13 {
namespace {

struct Suite {
  uint16_t id;
  const char* cipher;
  const char* digest;
  size_t keyLength;
  size_t hashLength;
};
constexpr Suite kSuites[] = {{0x1301, "AES-128-GCM", "SHA256", 16, 32},
                             {0x1302, "AES-256-GCM", "SHA384", 32, 48},
                             {0x1303, "ChaCha20-Poly1305", "SHA256", 32, 32}};

const Suite* suiteOf(uint16_t id) {
  for (const Suite& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Fetched once: a fetch per connection would take the provider store's lock.
const EVP_CIPHER* cipherOf(const Suite& suite) {
  static const std::array<EVP_CIPHER*, 3> all = [] {
    std::array<EVP_CIPHER*, 3> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = EVP_CIPHER_fetch(nullptr, kSuites[i].cipher, nullptr);
    return a;
  }();
  return all[static_cast<size_t>(&suite - kSuites)];
}

EVP_KDF* tls13Kdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
  return kdf;
}

}  // namespace

bool KnownSuite(uint16_t suite) { return suiteOf(suite) != nullptr; }

size_t SecretLength(uint16_t suite) {
  const Suite* s = suiteOf(suite);
  return s ? s->hashLength : 0;
}

bool ExpandLabel(std::string_view digest, const unsigned char* secret, size_t secretLength,
                 std::string_view label, unsigned char* out, size_t outLength) {
  if (!tls13Kdf()) return false;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(tls13Kdf()),
                                                                EVP_KDF_CTX_free);
  if (!ctx) return false;
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  std::string name(digest);
  static const char kPrefix[] = "tls13 ";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, name.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret), secretLength),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, const_cast<char*>(kPrefix),
                                        sizeof kPrefix - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, const_cast<char*>(label.data()), label.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out, outLength, params) == 1;
}

std::unique_ptr<Protection> Protection::make(uint16_t suite, const unsigned char* secret, size_t length,
                                             uint64_t seq, bool encrypt) {
  const Suite* s = suiteOf(suite);
  if (!s || length != s->hashLength || !cipherOf(*s)) return nullptr;
  std::unique_ptr<Protection> p(new Protection);
  p->cipher_ = cipherOf(*s);
  p->digest_ = s->digest;
  p->keyLength_ = s->keyLength;
  p->encrypt_ = encrypt;
  std::memcpy(p->secret_, secret, length);
  p->secretLength_ = length;
  p->seq_ = seq;
  if (!p->derive()) return nullptr;
  return p;
}

Protection::~Protection() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(secret_, sizeof secret_);
  OPENSSL_cleanse(iv_, sizeof iv_);
}

bool Protection::derive() {
  unsigned char key[32];
  bool ok = ExpandLabel(digest_, secret_, secretLength_, "key", key, keyLength_) &&
            ExpandLabel(digest_, secret_, secretLength_, "iv", iv_, sizeof iv_);
  if (ok && !ctx_) ok = (ctx_ = EVP_CIPHER_CTX_new()) != nullptr;
  ok = ok && EVP_CipherInit_ex(ctx_, cipher_, nullptr, key, nullptr, encrypt_ ? 1 : 0) == 1;
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

bool Protection::update() {
  unsigned char next[EVP_MAX_MD_SIZE];
  bool ok = ExpandLabel(digest_, secret_, secretLength_, "traffic upd", next, secretLength_);
  if (ok) std::memcpy(secret_, next, secretLength_);
  OPENSSL_cleanse(next, sizeof next);
  seq_ = 0;
  return ok && derive();
}

void Protection::nonce(unsigned char out[12]) const {
  std::memcpy(out, iv_, 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<unsigned char>(seq_ >> (8 * i));
}

bool Protection::seal(unsigned char* rec, size_t innerLength) {
  size_t length = innerLength + kTag;
  rec[0] = kApplicationData;
  rec[1] = 0x03;
  rec[2] = 0x03;
  rec[3] = static_cast<unsigned char>(length >> 8);
  rec[4] = static_cast<unsigned char>(length);
  unsigned char* body = rec + kHeader;
  unsigned char iv[12];
  nonce(iv);
  int outl = 0;
  // A sequence number never repeats under one key: RFC 8446 5.3.
  bool ok = encrypt_ && seq_ != UINT64_MAX && length <= kMaxCipher &&
            EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, 1) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &outl, rec, kHeader) == 1 &&
            EVP_CipherUpdate(ctx_, body, &outl, body, static_cast<int>(innerLength)) == 1 &&
            EVP_CipherFinal_ex(ctx_, body + innerLength, &outl) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, body + innerLength) == 1;
  if (!ok) {
    OPENSSL_cleanse(rec, kHeader + length);
    return false;
  }
  ++seq_;
  return true;
}

bool Protection::open(const unsigned char* rec, size_t length, unsigned char* to) {
  if (encrypt_ || length <= kTag || length > kMaxCipher || seq_ == UINT64_MAX) return false;
  const unsigned char* body = rec + kHeader;
  unsigned char iv[12];
  nonce(iv);
  int outl = 0;
  int cipherLength = static_cast<int>(length - kTag);
  // The tag is set before the data goes in: `to` may overlap the record.
  unsigned char tag[kTag];
  std::memcpy(tag, body + cipherLength, kTag);
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &outl, rec, kHeader) == 1 &&
            EVP_CipherUpdate(ctx_, to, &outl, body, cipherLength) == 1 &&
            EVP_CipherFinal_ex(ctx_, to + cipherLength, &outl) == 1;
  if (ok) ++seq_;
  return ok;
}

}  // namespace ferrulink::tls13

FERRULINK_REVISION(FERRULINK_REV_MAIN)

#include "tunnel/tls_record.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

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
// cipherOf finds its cipher by position in this table, so a new row needs a larger array there. A
// key longer than 32 bytes would also overrun the buffer in derive.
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
  // Initialised once even when several threads arrive together. A failed fetch stays null for the
  // life of the process, and Make then refuses that suite.
  static const std::array<EVP_CIPHER*, 3> all = [] {
    std::array<EVP_CIPHER*, 3> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = EVP_CIPHER_fetch(nullptr, kSuites[i].cipher, nullptr);
    return a;
  }();
  // The subtraction needs a reference into kSuites itself; a copy of a row would give a
  // meaningless index.
  return all[static_cast<size_t>(&suite - kSuites)];
}

EVP_KDF* tls13Kdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
  return kdf;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetched once, as the ciphers are.
const EVP_MD* digestOf(std::string_view name) {
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  return name == "SHA256" ? sha256 : name == "SHA384" ? sha384 : nullptr;
}

// HMAC (RFC 2104) on the thread's digest context, for a key no longer
// than the digest's block. OpenSSL's KDF and MAC contexts look their digest
// up by name and allocate some twenty blocks for each derivation, four
// derivations per connection; this allocates one block per digest.
bool hmac(const EVP_MD* md, const unsigned char* key, size_t keyLength, const unsigned char* data,
          size_t dataLength, unsigned char* out, unsigned int& outLength) {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const int block = EVP_MD_get_block_size(md);
  unsigned char pad[128];
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned int innerLength = 0;
  if (!ctx || block <= 0 || static_cast<size_t>(block) > sizeof pad || keyLength > static_cast<size_t>(block))
    return false;
  std::memset(pad, 0, sizeof pad);
  std::memcpy(pad, key, keyLength);
  for (int i = 0; i < block; ++i) pad[i] ^= 0x36;
  EVP_MD_CTX* c = ctx.get();
  bool ok = EVP_DigestInit_ex(c, md, nullptr) == 1 && EVP_DigestUpdate(c, pad, block) == 1 &&
            EVP_DigestUpdate(c, data, dataLength) == 1 && EVP_DigestFinal_ex(c, inner, &innerLength) == 1;
  for (int i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex(c, md, nullptr) == 1 && EVP_DigestUpdate(c, pad, block) == 1 &&
       EVP_DigestUpdate(c, inner, innerLength) == 1 && EVP_DigestFinal_ex(c, out, &outLength) == 1;
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  EVP_MD_CTX_reset(c);  // nothing of the key stays in the context
  return ok;
}

// HKDF-Expand of one block, T(1) = HMAC(secret, HkdfLabel || 1), which
// covers every key, iv and next secret; false where it does not apply.
bool expandOneBlock(std::string_view digest, const unsigned char* secret, size_t secretLength,
                    std::string_view label, unsigned char* out, size_t outLength) {
  static const char kPrefix[] = "tls13 ";
  const size_t labelLength = sizeof kPrefix - 1 + label.size();
  const EVP_MD* md = digestOf(digest);
  if (!md || labelLength > 255 || outLength > static_cast<size_t>(EVP_MD_get_size(md))) return false;
  unsigned char info[2 + 1 + 255 + 1 + 1];
  size_t n = 0;
  info[n++] = static_cast<unsigned char>(outLength >> 8);
  info[n++] = static_cast<unsigned char>(outLength);
  info[n++] = static_cast<unsigned char>(labelLength);
  std::memcpy(info + n, kPrefix, sizeof kPrefix - 1);
  n += sizeof kPrefix - 1;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // no context
  info[n++] = 1;  // the block's counter
  unsigned char block[EVP_MAX_MD_SIZE];
  unsigned int got = 0;
  bool ok = hmac(md, secret, secretLength, info, n, block, got) && got >= outLength;
  if (ok) std::memcpy(out, block, outLength);
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

}  // namespace

bool KnownSuite(uint16_t suite) { return suiteOf(suite) != nullptr; }

size_t SecretLength(uint16_t suite) {
  const Suite* s = suiteOf(suite);
  return s ? s->hashLength : 0;
}

bool ExpandLabel(std::string_view digest, const unsigned char* secret, size_t secretLength,
                 std::string_view label, unsigned char* out, size_t outLength) {
  if (expandOneBlock(digest, secret, secretLength, label, out, outLength)) return true;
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
  // The first call makes the context and later key updates reuse it. The nonce is left out of the
  // set-up below because it changes with the record.
  if (ok && !ctx_) ok = (ctx_ = EVP_CIPHER_CTX_new()) != nullptr;
  ok = ok && EVP_CipherInit_ex(ctx_, cipher_, nullptr, key, nullptr, encrypt_ ? 1 : 0) == 1;
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

bool Protection::update() {
  unsigned char next[EVP_MAX_MD_SIZE];
  // Expanded into a separate buffer because the current secret is the input; the new one has the
  // same length.
  bool ok = ExpandLabel(digest_, secret_, secretLength_, "traffic upd", next, secretLength_);
  if (ok) std::memcpy(secret_, next, secretLength_);
  OPENSSL_cleanse(next, sizeof next);
  seq_ = 0;
  return ok && derive();
}

void Protection::nonce(unsigned char out[12]) const {
  std::memcpy(out, iv_, 12);
  // The sequence number goes big-endian into the last eight bytes: with seq_ 0x0102, out[11] is
  // XORed with 0x02 and out[10] with 0x01, while out[0] to out[3] keep the IV's bytes.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<unsigned char>(seq_ >> (8 * i));
}

bool Protection::seal(unsigned char* rec, size_t innerLength) {
  // The header carries the length with the tag: 1000 inner bytes give 1016, or 0x03F8, written as
  // 0x03 and 0xF8. It must be complete before sealing, since the tag covers it.
  size_t length = innerLength + kTag;
  rec[0] = kApplicationData;
  rec[1] = 0x03;
  rec[2] = 0x03;
  rec[3] = static_cast<unsigned char>(length >> 8);
  rec[4] = static_cast<unsigned char>(length);
  unsigned char* body = rec + kHeader;
  unsigned char iv[12];
  nonce(iv);
  // A null output below feeds the header in as authenticated data; the body is then encrypted in
  // place and the tag written right after it.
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
  // More than a tag is required, because the inner plaintext holds at least its content type byte.
  if (encrypt_ || length <= kTag || length > kMaxCipher || seq_ == UINT64_MAX) return false;
  const unsigned char* body = rec + kHeader;
  unsigned char iv[12];
  nonce(iv);
  int outl = 0;
  // A length of 116 means 100 bytes of ciphertext with the tag at body + 100.
  int cipherLength = static_cast<int>(length - kTag);
  // The tag is set before the data goes in: `to` may overlap the record.
  unsigned char tag[kTag];
  std::memcpy(tag, body + cipherLength, kTag);
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &outl, rec, kHeader) == 1 &&
            EVP_CipherUpdate(ctx_, to, &outl, body, cipherLength) == 1 &&
            EVP_CipherFinal_ex(ctx_, to + cipherLength, &outl) == 1;
  // The tag is checked in the final step, after `to` has been written, so its bytes mean nothing
  // when this returns false. The count then stays put, and the next call uses the same nonce.
  if (ok) ++seq_;
  return ok;
}

}  // namespace ferrulink::tls13

FERRULINK_REVISION(FERRULINK_REV_MAIN)

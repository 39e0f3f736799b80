// TLS 1.3 record protection (RFC 8446, 5 and 7.3): the keys of one
// direction, sealing and opening records in place, key updates.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace ferrulink::tls13 {

constexpr size_t kHeader = 5;
constexpr size_t kTag = 16;
constexpr size_t kMaxPlain = 16384;
// The ciphertext of a record: at most 2^14 + 256 bytes.
constexpr size_t kMaxCipher = kMaxPlain + 256;

// Outer and inner content types, handshake messages and alerts in use here.
enum : unsigned char {
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
  kNewSessionTicket = 4,
  kKeyUpdate = 24,
  kWarning = 1,
  kFatal = 2,
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kIllegalParameter = 47,
  kProtocolVersion = 70,
  kDecodeError = 50,
  kUserCanceled = 90,
};

// The three TLS 1.3 suites; false for any other id.
bool KnownSuite(uint16_t suite);
// The length of a traffic secret of the suite (its hash's size), 0 if unknown.
size_t SecretLength(uint16_t suite);

// One direction's traffic keys and record sequence number.
class Protection {
 public:
  // From a traffic secret of SecretLength(suite) bytes; null when the suite
  // is unknown or OpenSSL fails. encrypt: for sealing, else for opening.
  static std::unique_ptr<Protection> make(uint16_t suite, const unsigned char* secret, size_t length,
                                          uint64_t seq, bool encrypt);
  ~Protection();
  Protection(const Protection&) = delete;
  Protection& operator=(const Protection&) = delete;

  // rec holds a 5-byte header's room, then inner bytes (content, type,
  // padding) of innerLength, then kTag bytes of room. Writes the header and
  // seals in place. False on failure, with the record's bytes wiped.
  bool seal(unsigned char* rec, size_t innerLength);
  // rec is a whole record (header included) of ciphertext length `length`
  // (> kTag). Opens it into `to` (may be rec + kHeader): length - kTag bytes.
  bool open(const unsigned char* rec, size_t length, unsigned char* to);
  // The next traffic secret, keys and sequence number 0 (a key update).
  bool update();
  uint64_t seq() const { return seq_; }

 private:
  Protection() = default;
  bool derive();
  void nonce(unsigned char out[12]) const;

  const EVP_CIPHER* cipher_ = nullptr;
  const char* digest_ = nullptr;
  size_t keyLength_ = 0;
  bool encrypt_ = false;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  unsigned char secret_[EVP_MAX_MD_SIZE] = {};
  size_t secretLength_ = 0;
  unsigned char iv_[12] = {};
  uint64_t seq_ = 0;
};

// HKDF-Expand-Label with an empty context (RFC 8446, 7.1); false when
// OpenSSL fails. For the record layer's own use and for tests.
bool ExpandLabel(std::string_view digest, const unsigned char* secret, size_t secretLength,
                 std::string_view label, unsigned char* out, size_t outLength);

}  // namespace ferrulink::tls13

#include "base/keypair.hpp"
#include "base/text.hpp"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <array>
#include <climits>
#include <cstring>

#include "base/build.hpp"

namespace ferrulink {

namespace {

// The leading newline ties a marker to the start of a line. DecodePem drops it with substr(1)
// where the text left already begins at a line start.
constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

// One line without its "\n" (and a "\r" before it) and trailing blanks,
// and the text after the line.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  // i ends the line and j starts the next one. For "ab \r\ncd" the newline is at 4, so j is 5, i
  // steps back to 3 over the "\r", and the trailing blank goes too: "ab" and "cd". Without a
  // newline the remainder is empty.
  size_t i = data.find('\n');
  size_t j;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(j)};
}

// "=" gives -1 like any other byte outside the alphabet, so padding has to be handled before this
// is called.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64; line breaks, blanks and tabs are ignored.
std::optional<std::string> decodeBase64(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') clean += c;
  }
  // Counted after the blanks are gone, so line lengths do not matter. Empty input passes and
  // decodes to no bytes rather than to a failure.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + static_cast<size_t>(k)];
      // Padding counts only in the last two places of the final group. "TQ==" gives the values 19,
      // 16, 0, 0 with pad 2, n is 0x4D0000, and only the top byte, "M", is written.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned n = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Whether an allocation failed inside OpenSSL: whatever step it cut short
// (a key that "does not match", a certificate that does not parse) reports
// that instead. Empties the queue.
bool allocationFailed() {
  bool failed = false;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    failed = failed || ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE;
  }
  return failed;
}

// The reason of OpenSSL's last error (the system's text when an allocation
// failed); empties the queue.
std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  if (allocationFailed()) return std::strerror(ENOMEM);
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : "error " + std::to_string(code);
  }
  return text;
}

Error tlsError(std::string text) {
  // Leave no stale entries behind for the TLS code that runs after us.
  if (allocationFailed()) return SysError("tls", ENOMEM);
  return MakeError(std::move(text));
}

// Whether the certificate's public key and the private key encode alike;
// none when an encoding cannot be made (memory ran out).
std::optional<bool> sameKey(X509* cert, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (pub == nullptr) return std::nullopt;
  unsigned char *a = nullptr, *b = nullptr;
  int na = i2d_PUBKEY(pub, &a), nb = i2d_PUBKEY(key, &b);
  std::optional<bool> same;
  if (na > 0 && nb > 0) same = na == nb && std::memcmp(a, b, static_cast<size_t>(na)) == 0;
  OPENSSL_free(a);
  OPENSSL_free(b);
  return same;
}

// Two types A and B give "[A B]", an empty list "[]".
std::string listTypes(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  return out + "]";
}

const unsigned char* der(const std::string& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// A whole DER certificate; trailing bytes are refused.
X509Ptr parseCertificate(const std::string& bytes) {
  // The OpenSSL call takes the length as a long, so a size beyond that must not reach the cast.
  if (bytes.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der(bytes);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  // d2i_X509 moves p past what it consumed. A p short of the end means that something follows the
  // certificate.
  if (cert && p != der(bytes) + bytes.size()) cert.reset();
  return cert;
}

// PKCS#1 RSA, SEC1 EC or PKCS#8, whichever the bytes are.
EvpPkeyPtr parsePrivateKey(const std::string& bytes) {
  if (bytes.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der(bytes);
  // Works out the key format from the DER structure itself, so the PEM type is not needed here.
  EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size())));
  if (key && p != der(bytes) + bytes.size()) key.reset();
  return key;
}

// Single DES lives in OpenSSL's legacy provider. It is loaded into a
// library context of our own, so the rest of the process keeps OpenSSL's
// defaults.
struct LegacyContext {
  OSSL_LIB_CTX* ctx = nullptr;
  // Empty when both providers were loaded; to be checked before ctx is used.
  std::string failure;
};

const LegacyContext& legacyContext() {
  // The static is initialised once, even when several threads arrive together. A failure is kept
  // as well: later calls report it again without a new attempt. The context is not freed and
  // serves until the process ends.
  static const LegacyContext loaded = [] {
    LegacyContext c;
    // Loading a provider explicitly stops OpenSSL from adding the default one to that context by
    // itself, which is why both are loaded by name.
    c.ctx = OSSL_LIB_CTX_new();
    if (c.ctx == nullptr) {
      c.failure = "cannot create an OpenSSL library context";
    } else if (OSSL_PROVIDER_load(c.ctx, "legacy") == nullptr) {
      c.failure = "OpenSSL's legacy provider cannot be loaded";
    } else if (OSSL_PROVIDER_load(c.ctx, "default") == nullptr) {
      c.failure = "OpenSSL's default provider cannot be loaded";
    }
    ERR_clear_error();
    return c;
  }();
  return loaded;
}

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;

// The RFC 1423 ciphers by their DEK-Info names.
Result<CipherPtr> fetchCipher(std::string_view mode) {
  static constexpr std::array<std::string_view, 5> known = {"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC",
                                                            "AES-192-CBC", "AES-256-CBC"};
  bool found = false;
  // Names are compared exactly, case included, before OpenSSL sees them, so other ciphers it may
  // know cannot be selected by a header.
  for (auto name : known) found = found || name == mode;
  if (!found) return MakeError("x509: unknown encryption mode");
  std::string name(mode);
  // A null context selects OpenSSL's default one; only DES-CBC needs the separate context.
  OSSL_LIB_CTX* ctx = nullptr;
  if (mode == "DES-CBC") {
    const LegacyContext& legacy = legacyContext();
    if (!legacy.failure.empty()) {
      return MakeError("x509: cipher DES-CBC is not available: " + legacy.failure);
    }
    ctx = legacy.ctx;
  }
  CipherPtr cipher(EVP_CIPHER_fetch(ctx, name.c_str(), nullptr));
  if (!cipher) {
    // Read right after the failed fetch, while the queue still holds its reason.
    std::string why = opensslReason();
    return MakeError("x509: cipher " + name + " is not available" + (why.empty() ? "" : ": " + why));
  }
  return cipher;
}

// RFC 1423: key from MD5 over pass phrase and the IV's first eight bytes,
// CBC, then PKCS#7 padding whose damage means a wrong pass phrase.
Result<std::string> decryptLegacy(const PemBlock& block, std::string_view passphrase) {
  // at() throws when the header is missing, so the caller must have checked for it. The value has
  // the form "AES-128-CBC,<hex digits>" and is split at its first comma.
  const std::string& dek = block.headers.at("DEK-Info");
  size_t comma = dek.find(',');
  if (comma == std::string::npos) return MakeError("x509: malformed DEK-Info header");
  std::string_view mode = std::string_view(dek).substr(0, comma);
  std::string_view hexIv = std::string_view(dek).substr(comma + 1);

  auto cipher = fetchCipher(mode);
  if (!cipher) return cipher.error();
  const EVP_CIPHER* c = cipher.value().get();
  const int blockSize = EVP_CIPHER_get_block_size(c);
  const int keyLen = EVP_CIPHER_get_key_length(c);

  if (hexIv.size() % 2 != 0) return MakeError("x509: malformed DEK-Info IV: odd length");
  std::string iv;
  for (size_t i = 0; i < hexIv.size(); i += 2) {
    int hi = HexValue(hexIv[i]), lo = HexValue(hexIv[i + 1]);
    if (hi < 0 || lo < 0) return MakeError("x509: malformed DEK-Info IV: invalid hex digit");
    // Two digits make one byte: "A3" gives 10 << 4 | 3, which is 163.
    iv += static_cast<char>(hi << 4 | lo);
  }
  // CBC needs an IV of exactly one block: 16 hex digits for the DES ciphers, 32 for AES. The check
  // also ensures that the key derivation below finds its eight salt bytes.
  if (blockSize <= 1 || iv.size() != static_cast<size_t>(blockSize)) {
    return MakeError("x509: incorrect IV size");
  }
  const size_t bs = static_cast<size_t>(blockSize);
  if (block.bytes.size() % bs != 0) {
    return MakeError("x509: encrypted PEM data is not a multiple of the block size");
  }
  // Empty data could not hold even the padding. The upper bound keeps the input length, and the
  // output with its spare block, within the int that the EVP calls use.
  if (block.bytes.empty() || block.bytes.size() > static_cast<size_t>(INT_MAX) - bs) {
    return MakeError("x509: invalid padding");
  }

  std::array<unsigned char, EVP_MAX_KEY_LENGTH> key{};
  auto md5 = EVP_md5();
  // The return value is the key length derived, so anything but keyLen is a failure. MD5 yields 16
  // bytes a round: a 32-byte AES-256 key is made of two chained digests.
  if (md5 == nullptr || keyLen <= 0 || keyLen > EVP_MAX_KEY_LENGTH ||
      EVP_BytesToKey(c, md5, reinterpret_cast<const unsigned char*>(iv.data()),
                     reinterpret_cast<const unsigned char*>(passphrase.data()),
                     static_cast<int>(passphrase.size()), 1, key.data(), nullptr) != keyLen) {
    return tlsError("x509: key derivation failed");
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // One block more than the input, as room for what the decryption calls may write.
  std::string out(block.bytes.size() + bs, '\0');
  int n = 0, tail = 0;
  auto outBuf = reinterpret_cast<unsigned char*>(out.data());
  // OpenSSL's own padding check is switched off, so that bad padding is found below and reported
  // as kIncorrectPassword, apart from a real cipher failure. The setting has to follow the init
  // call and precede the data.
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), c, key.data(), reinterpret_cast<const unsigned char*>(iv.data()),
                          nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), outBuf, &n, der(block.bytes), static_cast<int>(block.bytes.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), outBuf + n, &tail) != 1) {
    OPENSSL_cleanse(key.data(), key.size());
    return tlsError("x509: decryption failed");
  }
  // OPENSSL_cleanse is used because a plain memset of a buffer that is not read again may be
  // optimised away.
  OPENSSL_cleanse(key.data(), key.size());
  // The input was a non-empty run of whole blocks and no padding was removed, so out has a last
  // byte to look at.
  out.resize(static_cast<size_t>(n + tail));

  // The last byte tells how many padding bytes there are, and each of them holds that number. With
  // 16-byte blocks, 13 bytes of data end in 03 03 03, while 16 bytes of data are followed by a
  // full block of sixteen 0x10. Zero or more than a block is therefore impossible in good padding.
  const size_t last = static_cast<unsigned char>(out.back());
  if (last == 0 || last > bs || last > out.size()) return MakeError(std::string(kIncorrectPassword));
  for (size_t i = out.size() - last; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) != last) return MakeError(std::string(kIncorrectPassword));
  }
  out.resize(out.size() - last);
  return out;
}

// The pair from the certificate text and the key block handed on (if any).
Result<KeyPair> buildPair(std::string_view certPem, const std::optional<PemBlock>& keyBlock) {
  KeyPair pair;
  std::vector<std::string> skipped;
  std::string_view rest = certPem;
  while (auto decoded = DecodePem(rest)) {
    rest = decoded->rest;
    if (decoded->block.type != "CERTIFICATE") {
      skipped.push_back(decoded->block.type);
      continue;
    }
    X509Ptr cert = parseCertificate(decoded->block.bytes);
    if (!cert) {
      std::string why = opensslReason();
      return tlsError("tls: failed to parse certificate" + (why.empty() ? "" : ": " + why));
    }
    pair.chain.push_back(std::move(cert));
  }
  if (pair.chain.empty()) {
    if (skipped.empty()) return tlsError("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return tlsError(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return tlsError(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after "
        "skipping PEM blocks of the following types: " +
        listTypes(skipped));
  }

  if (!keyBlock) return tlsError("tls: failed to find any PEM data in key input");
  const std::string& type = keyBlock->type;
  if (type != "PRIVATE KEY" && !type.ends_with(" PRIVATE KEY")) {
    if (type == "CERTIFICATE") {
      return tlsError("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return tlsError(
        "tls: failed to find \"PRIVATE KEY\" PEM block in key input after skipping "
        "PEM blocks of the following types: [" +
        type + "]");
  }
  pair.key = parsePrivateKey(keyBlock->bytes);
  if (!pair.key) return tlsError("tls: failed to parse private key");
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    // A check that memory cut short can leave no error behind: a mismatch
    // is one only when both keys could be encoded, and differ.
    if (sameKey(pair.chain.front().get(), pair.key.get()).value_or(true)) {
      ERR_clear_error();
      return SysError("tls", ENOMEM);
    }
    return tlsError("tls: private key does not match public key");
  }
  ERR_clear_error();
  return pair;
}

}  // namespace

std::optional<PemDecoded> DecodePem(std::string_view data) {
  std::string_view rest = data;
  while (true) {
    if (rest.starts_with(kPemStart.substr(1))) {
      rest.remove_prefix(kPemStart.size() - 1);
    } else if (size_t at = rest.find(kPemStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kPemStart.size());
    } else {
      return std::nullopt;
    }

    auto [typeLine, afterType] = getLine(rest);
    // Continuing after the BEGIN line means that a rejected candidate is not found again, so the
    // outer loop comes to an end.
    rest = afterType;
    if (!typeLine.ends_with(kPemEndOfLine)) continue;
    typeLine.remove_suffix(kPemEndOfLine.size());

    PemBlock block;
    block.type = std::string(typeLine);
    bool truncated = false;
    // Header lines are those with a colon. The first line without one stops the loop unconsumed,
    // since it may be the blank separator or already base64 data. A repeated header name keeps its
    // last value.
    while (true) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = getLine(rest);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.headers[std::string(TrimChars(line.substr(0, colon)))] =
          std::string(TrimChars(line.substr(colon + 1)));
      rest = next;
    }
    // The text ran out inside the headers, so no further block can follow.
    if (truncated) return std::nullopt;

    size_t endIndex, endTrailerIndex;
    // An END line directly after BEGIN is a block without data. Its newline was already consumed
    // with the BEGIN line, so the usual search for kPemEnd would miss it.
    if (block.headers.empty() && rest.starts_with(kPemEnd.substr(1))) {
      endIndex = 0;
      endTrailerIndex = kPemEnd.size() - 1;
    } else {
      endIndex = rest.find(kPemEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailerIndex = endIndex + kPemEnd.size();
    }
    std::string_view endTrailer = rest.substr(endTrailerIndex);
    // The END line must repeat the type and five dashes, with nothing but blanks after them. For
    // "CERTIFICATE" that is 11 + 5 = 16 bytes.
    size_t trailerLen = typeLine.size() + kPemEndOfLine.size();
    if (endTrailer.size() < trailerLen) continue;
    std::string_view restOfEndLine = endTrailer.substr(trailerLen);
    endTrailer = endTrailer.substr(0, trailerLen);
    if (!endTrailer.starts_with(typeLine) || !endTrailer.ends_with(kPemEndOfLine)) continue;
    if (!getLine(restOfEndLine).first.empty()) continue;

    auto bytes = decodeBase64(rest.substr(0, endIndex));
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    // The offset lands on the END line in both cases: on the marker's last byte when the marker
    // was found with its newline, just past the marker when endIndex is 0. getLine then yields
    // what follows that line.
    std::string_view after = getLine(rest.substr(endIndex + kPemEnd.size() - 1)).second;
    return PemDecoded{std::move(block), after};
  }
}

std::vector<X509Ptr> PoolCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  while (auto decoded = DecodePem(pem)) {
    pem = decoded->rest;
    if (decoded->block.type != "CERTIFICATE" || !decoded->block.headers.empty()) continue;
    if (X509Ptr cert = parseCertificate(decoded->block.bytes)) certs.push_back(std::move(cert));
  }
  // Certificates that failed to parse may have left entries in the queue.
  ERR_clear_error();
  return certs;
}

Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase) {
  // Only the first block of the key text counts; what it becomes is handed
  // to the builder as an unencrypted block of the same type.
  std::optional<PemBlock> keyBlock;
  if (auto decoded = DecodePem(keyPem)) keyBlock = std::move(decoded->block);
  if (keyBlock && keyBlock->headers.count("DEK-Info") != 0) {
    auto plain = decryptLegacy(*keyBlock, passphrase);
    if (!plain) return plain.error();
    // A wrong phrase leaves garbage that ends in valid padding about once in
    // 256 tries: the only sure sign of the right phrase is a key that parses.
    if (!parsePrivateKey(plain.value())) {
      OPENSSL_cleanse(plain.value().data(), plain.value().size());
      ERR_clear_error();
      return MakeError(std::string(kIncorrectPassword));
    }
    keyBlock->headers.clear();
    OPENSSL_cleanse(keyBlock->bytes.data(), keyBlock->bytes.size());
    keyBlock->bytes = std::move(plain.value());
  }
  auto pair = buildPair(certPem, keyBlock);
  if (keyBlock) OPENSSL_cleanse(keyBlock->bytes.data(), keyBlock->bytes.size());
  return pair;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_COMMON)

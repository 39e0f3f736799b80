// Certificate-and-key pairs from PEM texts, legacy encrypted keys included.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ferrulink {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// What the TLS layer serves with: the chain, leaf first, and its key.
struct KeyPair {
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};

inline constexpr std::string_view kIncorrectPassword = "x509: decryption password incorrect";

// Never prompts. A wrong pass phrase gives exactly kIncorrectPassword.
Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase);

// One decoded PEM block.
struct PemBlock {
  std::string type;
  std::map<std::string, std::string> headers;
  std::string bytes;
};

// The first well-formed block of text and the text after it; malformed
// candidates are skipped. Nothing when no block is found.
struct PemDecoded {
  PemBlock block;
  std::string_view rest;
};
std::optional<PemDecoded> DecodePem(std::string_view text);

// The certificates of a PEM text that a CA pool takes: blocks of type
// CERTIFICATE without headers that parse; the others are passed over.
std::vector<X509Ptr> PoolCertificates(std::string_view pem);

}  // namespace ferrulink

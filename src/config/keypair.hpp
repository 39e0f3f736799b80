// Certificate-and-key pairs from PEM texts, legacy encrypted keys included.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

#include "console/error.hpp"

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
Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                            std::string_view passphrase);

}  // namespace ferrulink

// Certificate revocation lists in PEM form, read by the configuration's
// loader (to report a bad file at start) and by both TLS sides.
#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ferrulink {

struct X509CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using X509CrlPtr = std::unique_ptr<X509_CRL, X509CrlFree>;

// Every CRL block of a PEM text; an error when there is none, or when one
// is past its next update (or not yet issued) at the time now.
Result<std::vector<X509CrlPtr>> ParseCrls(std::string_view pem, time_t now);

}  // namespace ferrulink

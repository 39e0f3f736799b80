#include "base/crl.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/build.hpp"

namespace ferrulink {

Result<std::vector<X509CrlPtr>> ParseCrls(std::string_view pem, time_t now) {
  std::vector<X509CrlPtr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return MakeError("crl: out of memory");
  while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) out.emplace_back(crl);
  BIO_free(bio);
  ERR_clear_error();
  if (out.empty()) return MakeError("crl: no revocation list in the file");
  for (const X509CrlPtr& crl : out) {
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
    if (next && X509_cmp_time(next, &now) < 0) return MakeError("crl: expired (past its next update)");
    if (X509_cmp_time(X509_CRL_get0_lastUpdate(crl.get()), &now) > 0) return MakeError("crl: not yet valid");
  }
  return out;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_COMMON)

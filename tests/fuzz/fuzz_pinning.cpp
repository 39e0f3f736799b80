#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/pinning.hpp"

namespace {

std::string pemOf(const std::string& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* text = nullptr;
  long len = BIO_get_mem_data(bio, &text);
  std::string pem(text, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

}  // namespace

// NUL bytes separate a CA text from the presented DER certificates; the first
// byte chooses whether the presented chain counts as verified. The peer's own
// certificate, written as a PEM block behind the CA text, is always let in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool verified = (data[0] & 1) != 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nul = in.find('\0');
  ferrulink::CertItem item{"ca.pem", std::string(in.substr(0, nul))};
  std::vector<std::string> presented;
  while (nul != std::string_view::npos) {
    in = in.substr(nul + 1);
    nul = in.find('\0');
    presented.emplace_back(in.substr(0, nul));
  }
  ferrulink::List<ferrulink::CertItem> texts = std::vector<ferrulink::CertItem>{item};
  auto pinned = ferrulink::PinnedBlocks(texts);
  auto candidates = ferrulink::PinCandidates(presented, verified ? &presented : nullptr);
  (void)ferrulink::CheckPinned(candidates, pinned, ferrulink::PinSide::kListen);

  if (presented.empty() || presented[0].empty()) return 0;
  ferrulink::CertItem own{"own.pem", item.CertPem + "\n" + pemOf(presented[0])};
  ferrulink::List<ferrulink::CertItem> withOwn = std::vector<ferrulink::CertItem>{item, own};
  if (ferrulink::CheckPinned(ferrulink::PinCandidates(presented, nullptr), ferrulink::PinnedBlocks(withOwn),
                             ferrulink::PinSide::kListen)) {
    std::abort();
  }
  return 0;
}

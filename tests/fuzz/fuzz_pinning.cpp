#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/pinning.hpp"

// NUL bytes separate a CA text from the presented DER certificates; the first
// byte chooses whether the presented chain counts as verified.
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
  (void)ferrulink::CheckPinned(candidates, pinned, ferrulink::PinSide::Listen);
  return 0;
}

#include "tunnel/pinning.hpp"

#include "base/build.hpp"
#include "base/keypair.hpp"

namespace ferrulink {
std::vector<std::string> PinnedBlocks(const List<CertItem>& caDatas) {
  std::vector<std::string> pinned;
  // A null list pins nothing, and CheckPinned then turns every peer away.
  if (!caDatas) return pinned;
  for (const CertItem& item : *caDatas) {
    std::string_view rest = item.CertPem;
    while (auto decoded = DecodePem(rest)) {
      rest = decoded->rest;
      pinned.push_back(std::move(decoded->block.bytes));
    }
  }
  return pinned;
}

std::vector<std::string_view> PinCandidates(const std::vector<std::string>& presented,
                                            const std::vector<std::string>* verifiedChain) {
  std::vector<std::string_view> candidates;
  if (!verifiedChain) {
    if (!presented.empty()) candidates.emplace_back(presented.front());
    return candidates;
  }
  // With L, I, X presented and L, I, R verified, the candidates are L and I: X was not used and R
  // was not sent.
  for (const std::string& cert : presented) {
    for (const std::string& used : *verifiedChain) {
      if (cert == used) {
        candidates.emplace_back(cert);
        break;
      }
    }
  }
  return candidates;
}

Err CheckPinned(const std::vector<std::string_view>& candidates, const std::vector<std::string>& pinned,
                PinSide side) {
  for (std::string_view cert : candidates) {
    for (const std::string& block : pinned) {
      if (block == cert) return std::nullopt;
    }
  }
  return MakeError(std::string(side == PinSide::kListen ? kClientPinError : kServerPinError));
}

std::string DerOf(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<size_t>(len), '\0');
  // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a separate one.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &out);
  return der;
}

Err CheckPinnedStore(X509_STORE_CTX* store, bool verified, const std::vector<std::string>& pinned,
                     PinSide side) {
  std::vector<std::string> presented;
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) presented.push_back(DerOf(sk_X509_value(sent, i)));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    presented.push_back(DerOf(leaf));
  }
  std::vector<std::string> chain;
  if (verified) {
    if (STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(store)) {
      for (int i = 0; i < sk_X509_num(built); ++i) chain.push_back(DerOf(sk_X509_value(built, i)));
    }
  }
  // Null stands for unverified; a verified context with no built chain passes an empty list
  // instead, which leaves no candidate.
  return CheckPinned(PinCandidates(presented, verified ? &chain : nullptr), pinned, side);
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

// Certificate pinning: a peer is let in only when it presents a certificate
// that is, byte for byte, one of the PEM blocks of its side's CA texts.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/model.hpp"

namespace ferrulink {

inline constexpr std::string_view kClientPinError = "Failed to verify client certificate";
inline constexpr std::string_view kServerPinError = "Failed to verify server certificate";

enum class PinSide { kListen, kConnect };

// The bytes of every PEM block, of any type, of every text of a side, in
// order: what the side pins.
std::vector<std::string> PinnedBlocks(const List<CertItem>& caDatas);

// Which presented certificates (DER, in the order sent) may match. A chain
// that was not verified proves only that the peer holds the key of its own
// certificate, so only the first may match; a verified chain lets in the
// presented certificates that the verification used, and no extra ones.
std::vector<std::string_view> PinCandidates(const std::vector<std::string>& presented,
                                            const std::vector<std::string>* verifiedChain);

// None when a candidate equals a pinned block, otherwise the side's error.
Err CheckPinned(const std::vector<std::string_view>& candidates, const std::vector<std::string>& pinned,
                PinSide side);

// The DER encoding of a certificate; empty when it cannot be encoded.
std::string DerOf(X509* cert);

// The pinning check on an OpenSSL verification context, after the chain
// was (or was not) verified: the presented list is the peer's certificate
// followed by the untrusted certificates it sent.
Err CheckPinnedStore(X509_STORE_CTX* store, bool verified, const std::vector<std::string>& pinned,
                     PinSide side);

}  // namespace ferrulink

// The "custom" TLS settings language, parsed into the project's own record
// of TLS settings (turned into an OpenSSL configuration elsewhere).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ferrulink {

struct TlsSettings {
  std::optional<uint16_t> minVersion;  // wire numbers, 0x0303 is TLS 1.2
  std::optional<uint16_t> maxVersion;
  std::optional<std::vector<uint16_t>> cipherSuites;
  std::optional<std::vector<uint16_t>> curves;
  std::optional<std::vector<std::string>> nextProtos;
  bool sessionTicketsDisabled = false;
  bool dynamicRecordSizingDisabled = false;

  bool operator==(const TlsSettings&) const = default;
};

// Applies items in order; stops at the first error, keeping what earlier
// items wrote.
Err applyCustom(std::string_view custom, TlsSettings& settings);

// Suite name (lower case) to TLS id, built once.
const std::map<std::string, uint16_t, std::less<>>& CipherSuiteTable();

}  // namespace ferrulink

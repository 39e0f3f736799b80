// The "custom" TLS settings language, parsed into the program's own record
// of TLS settings (TlsSettings, which tls_settings.hpp turns into an
// OpenSSL configuration).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tunnel/tls_settings.hpp"

namespace ferrulink {

// Applies items in order; stops at the first error, keeping what earlier
// items wrote.
Err applyCustom(std::string_view custom, TlsSettings& settings);

// Suite name (lower case) to TLS id, built once.
const std::map<std::string, uint16_t, std::less<>>& CipherSuiteTable();

}  // namespace ferrulink

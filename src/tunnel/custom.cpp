/*
 * Parses a semicolon-separated list of "key: value" items into a TlsSettings record. applyCustom
 * trims each item, lowers its key and picks a branch by it; the branch converts the value through
 * the lookup helpers and writes the matching field. A lookup reports a miss as nullopt, which
 * applyCustom turns into an error quoting the setting and the value. The suite table is built on
 * first use and only read afterwards.
 */
#include "tunnel/custom.hpp"

#include <array>
#include <utility>

#include "base/build.hpp"
#include "base/text.hpp"

namespace ferrulink {

// Keys must be lower case, since applyCustom lowers the names before the search. The transparent
// std::less<> lets find take a string_view without making a string.
const std::map<std::string, uint16_t, std::less<>>& CipherSuiteTable() {
  static const std::map<std::string, uint16_t, std::less<>> table = {
      {"rsa-rc4_128_sha", 0x0005},
      {"rsa-3des_ede_cbc_sha", 0x000A},
      {"rsa-aes_128_cbc_sha", 0x002F},
      {"rsa-aes_256_cbc_sha", 0x0035},
      {"rsa-aes_128_cbc_sha256", 0x003C},
      {"rsa-aes_128_gcm_sha256", 0x009C},
      {"rsa-aes_256_gcm_sha384", 0x009D},
      {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
      {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
      {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
      {"ecdhe_rsa-rc4_128_sha", 0xC011},
      {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
      {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
      {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
      {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
      {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
      {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
      {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
      {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
      {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
      {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
      {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
  };
  return table;
}

namespace {

// The caller lowers the word first; the match is then exact, so "tls1.2" gives 0x0303 while "1.2"
// gives nullopt.
std::optional<uint16_t> versionNumber(std::string_view lowered) {
  static constexpr std::array<std::pair<std::string_view, uint16_t>, 5> words = {{
      {"ssl3.0", 0x0300},
      {"tls1.0", 0x0301},
      {"tls1.1", 0x0302},
      {"tls1.2", 0x0303},
      {"tls1.3", 0x0304},
  }};
  for (const auto& [word, number] : words) {
    if (word == lowered) return number;
  }
  return std::nullopt;
}

std::optional<uint16_t> groupId(std::string_view lowered) {
  static constexpr std::array<std::pair<std::string_view, uint16_t>, 4> words = {{
      {"p256", 23},
      {"p384", 24},
      {"p521", 25},
      {"x25519", 29},
  }};
  for (const auto& [word, id] : words) {
    if (word == lowered) return id;
  }
  return std::nullopt;
}

Error invalid(std::string_view name, std::string_view value) {
  return MakeError("Invalid custom setting: \"" + std::string(name) + ": " + std::string(value) + "\"");
}

// Only the exact lower-case words count.
std::optional<bool> flagValue(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

}  // namespace

Err applyCustom(std::string_view custom, TlsSettings& settings) {
  for (std::string_view item : SplitAll(custom, ";")) {
    // Only the first colon separates key from value; later ones stay in the value. Text without a
    // colon, such as the blank after a final semicolon, is passed over and is no error.
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    // Keys match in any letter case: " MinVersion : TLS1.2 " becomes key "minversion" with value
    // "TLS1.2" and sets minVersion to 0x0303.
    std::string key = ToLowerAscii(TrimSpace(item.substr(0, colon)));
    std::string_view value = TrimSpace(item.substr(colon + 1));

    if (key == "maxversion" || key == "minversion") {
      auto number = versionNumber(ToLowerAscii(value));
      if (!number) return invalid(key == "maxversion" ? "maxVersion" : "minVersion", value);
      (key == "maxversion" ? settings.maxVersion : settings.minVersion) = *number;
    } else if (key == "nextprotos") {
      std::vector<std::string> protos;
      for (std::string_view name : SplitAll(value, ",")) protos.emplace_back(TrimSpace(name));
      // The new list replaces the one from an earlier item with the same key; the two are not
      // merged. Protocol names keep their letter case.
      settings.nextProtos = std::move(protos);
    } else if (key == "ciphersuites") {
      const auto& table = CipherSuiteTable();
      // Has to be a named variable: the pieces in the loop are views into it and would dangle over
      // a temporary.
      std::string lowered = ToLowerAscii(value);
      std::vector<uint16_t> ids;
      for (std::string_view name : SplitAll(lowered, ",")) {
        name = TrimSpace(name);
        auto found = table.find(name);
        if (found == table.end()) return invalid("cipherSuites", name);
        ids.push_back(found->second);
      }
      // Reached only when every name was found, so a list with one unknown suite leaves the
      // previous cipherSuites untouched. The order of the names is kept.
      settings.cipherSuites = std::move(ids);
    } else if (key == "curvepreferences") {
      std::vector<uint16_t> ids;
      for (std::string_view name : SplitAll(value, ",")) {
        name = TrimSpace(name);
        // Only the lookup sees the lowered copy, so the error below quotes the curve as it was
        // written, unlike the suite error above.
        auto id = groupId(ToLowerAscii(name));
        if (!id) return invalid("CurvePreferences", name);
        ids.push_back(*id);
      }
      settings.curves = std::move(ids);
    } else if (key == "sessionticketsdisabled") {
      auto flag = flagValue(value);
      if (!flag) return invalid("SessionTicketsDisabled", value);
      // An explicit "false" is written too, so a later item can undo an earlier "true".
      settings.sessionTicketsDisabled = *flag;
    } else if (key == "dynamicrecordsizingdisabled") {
      auto flag = flagValue(value);
      if (!flag) return invalid("DynamicRecordSizingDisabled", value);
      settings.dynamicRecordSizingDisabled = *flag;
    } else {
      return MakeError("Unknown custom setting: \"" + key + "\"");
    }
  }
  return std::nullopt;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

#include "tunnel/custom.hpp"

#include <algorithm>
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

// Each item's value into the settings; an error names the item as the
// messages do.
Err versionItem(std::string_view name, std::string_view value, std::optional<uint16_t>& out) {
  auto number = versionNumber(ToLowerAscii(value));
  if (!number) return invalid(name, value);
  out = *number;
  return std::nullopt;
}

Err flagItem(std::string_view name, std::string_view value, bool& out) {
  auto flag = flagValue(value);
  if (!flag) return invalid(name, value);
  out = *flag;
  return std::nullopt;
}

Err nextProtos(std::string_view value, TlsSettings& s) {
  std::vector<std::string> protos;
  for (std::string_view name : SplitAll(value, ",")) protos.emplace_back(TrimSpace(name));
  s.nextProtos = std::move(protos);
  return std::nullopt;
}

// Suite names are looked up lower case, and named so in an error.
Err cipherSuites(std::string_view value, TlsSettings& s) {
  const auto& table = CipherSuiteTable();
  std::string lowered = ToLowerAscii(value);
  std::vector<uint16_t> ids;
  for (std::string_view name : SplitAll(lowered, ",")) {
    name = TrimSpace(name);
    auto found = table.find(name);
    if (found == table.end()) return invalid("cipherSuites", name);
    ids.push_back(found->second);
  }
  s.cipherSuites = std::move(ids);
  return std::nullopt;
}

// Curve names are named in an error as they were written.
Err curvePreferences(std::string_view value, TlsSettings& s) {
  std::vector<uint16_t> ids;
  for (std::string_view name : SplitAll(value, ",")) {
    name = TrimSpace(name);
    auto id = groupId(ToLowerAscii(name));
    if (!id) return invalid("CurvePreferences", name);
    ids.push_back(*id);
  }
  s.curves = std::move(ids);
  return std::nullopt;
}

// The items, by their key in lower case.
struct CustomItem {
  std::string_view key;
  Err (*apply)(std::string_view value, TlsSettings& s);
};
constexpr std::array<CustomItem, 7> kCustomItems = {{
    {"maxversion",
     [](std::string_view v, TlsSettings& s) { return versionItem("maxVersion", v, s.maxVersion); }},
    {"minversion",
     [](std::string_view v, TlsSettings& s) { return versionItem("minVersion", v, s.minVersion); }},
    {"nextprotos", nextProtos},
    {"ciphersuites", cipherSuites},
    {"curvepreferences", curvePreferences},
    {"sessionticketsdisabled",
     [](std::string_view v, TlsSettings& s) {
       return flagItem("SessionTicketsDisabled", v, s.sessionTicketsDisabled);
     }},
    {"dynamicrecordsizingdisabled",
     [](std::string_view v, TlsSettings& s) {
       return flagItem("DynamicRecordSizingDisabled", v, s.dynamicRecordSizingDisabled);
     }},
}};

}  // namespace

Err applyCustom(std::string_view custom, TlsSettings& settings) {
  for (std::string_view item : SplitAll(custom, ";")) {
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = ToLowerAscii(TrimSpace(item.substr(0, colon)));
    std::string_view value = TrimSpace(item.substr(colon + 1));
    auto row = std::find_if(kCustomItems.begin(), kCustomItems.end(),
                            [&key](const CustomItem& c) { return c.key == key; });
    if (row == kCustomItems.end()) return MakeError("Unknown custom setting: \"" + key + "\"");
    if (Err err = row->apply(value, settings)) return err;
  }
  return std::nullopt;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

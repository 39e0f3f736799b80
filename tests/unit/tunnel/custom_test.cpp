// The custom TLS settings language: every item kind, its errors, and what
// stays written when an item fails.
#include "tunnel/custom.hpp"

#include <gtest/gtest.h>

namespace ferrulink {
namespace {

using Suites = std::vector<uint16_t>;
using Protos = std::vector<std::string>;

// Every row is applied to default settings, so expected holds just what its own text should write.
struct Case {
  std::string custom;
  std::string error;     // empty: success
  TlsSettings expected;  // the settings afterwards, also after an error
};

// Applies change to default settings, so a row states only the fields that differ from the
// defaults.
TlsSettings with(auto&& change) {
  TlsSettings s;
  change(s);
  return s;
}

// Compares field by field and prints the custom text with a mismatch. A field added to TlsSettings
// goes unchecked until it gets a line here.
void expectEqual(const TlsSettings& got, const TlsSettings& want, const std::string& custom) {
  EXPECT_EQ(got.minVersion, want.minVersion) << custom;
  EXPECT_EQ(got.maxVersion, want.maxVersion) << custom;
  EXPECT_EQ(got.cipherSuites, want.cipherSuites) << custom;
  EXPECT_EQ(got.curves, want.curves) << custom;
  EXPECT_EQ(got.nextProtos, want.nextProtos) << custom;
  EXPECT_EQ(got.sessionTicketsDisabled, want.sessionTicketsDisabled) << custom;
  EXPECT_EQ(got.dynamicRecordSizingDisabled, want.dynamicRecordSizingDisabled) << custom;
}

TEST(ApplyCustom, Items) {
  const TlsSettings none;
  // Items are split at semicolons and a name ends at its first colon. An item without a colon,
  // such as maxversion=tls1.2, is skipped without an error, while an unknown or empty name before
  // a colon is an error. Names match in any letter case, and of two items with the same name the
  // last one wins.
  const std::vector<Case> cases = {
      {"", "", none},
      {"   ", "", none},
      {";;;", "", none},
      {"maxversion=tls1.2", "", none},
      {"maxversion", "", none},
      {"MaxVersion:TLS1.2", "", with([](auto& s) { s.maxVersion = 0x0303; })},
      {"minversion: tls1.0; ", "", with([](auto& s) { s.minVersion = 0x0301; })},
      {"minversion:ssl3.0;maxversion:tls1.1", "",
       with([](auto& s) { s.minVersion = 0x0300, s.maxVersion = 0x0302; })},
      {"maxversion: tls1.2; maxversion: tls1.3", "", with([](auto& s) { s.maxVersion = 0x0304; })},
      {"maxversion: tls1.2: x", "Invalid custom setting: \"maxVersion: tls1.2: x\"", none},
      {"maxversion:", "Invalid custom setting: \"maxVersion: \"", none},
      {"minversion: TLS9", "Invalid custom setting: \"minVersion: TLS9\"", none},
      {"ciphersuites: ECDHE_RSA-AES_128_GCM_SHA256, rsa-aes_128_cbc_sha", "", with([](auto& s) {
         // The list keeps the order of the text, and suite names match in upper or lower case.
         s.cipherSuites = Suites{0xC02F, 0x002F};
       })},
      {"ciphersuites: rsa-rc4_128_sha,rsa-rc4_128_sha,ecdhe_ecdsa-chacha20_poly1305_sha256", "",
       with([](auto& s) {
         // A repeated suite is stored twice, not merged.
         s.cipherSuites = Suites{0x0005, 0x0005, 0xCCA9};
       })},
      {"ciphersuites:", "Invalid custom setting: \"cipherSuites: \"", none},
      {"ciphersuites: rsa-aes_128_cbc_sha,", "Invalid custom setting: \"cipherSuites: \"", none},
      {"maxversion: tls1.2; ciphersuites: rsa-aes_128_cbc_sha, BOGUS; minversion: tls1.0",
       "Invalid custom setting: \"cipherSuites: bogus\"", with([](auto& s) { s.maxVersion = 0x0303; })},
      {"curvepreferences: X25519, p256", "", with([](auto& s) {
         s.curves = Suites{29, 23};
       })},
      {"CurvePreferences:p384,p521,p384", "", with([](auto& s) {
         // Repeats stay here too: p384, p521, p384 gives 24, 25, 24.
         s.curves = Suites{24, 25, 24};
       })},
      {"curvepreferences: P-256", "Invalid custom setting: \"CurvePreferences: P-256\"", none},
      {"nextprotos: h2, imap", "", with([](auto& s) {
         s.nextProtos = Protos{"h2", "imap"};
       })},
      {"nextprotos: h2,,X", "", with([](auto& s) {
         // The empty piece between the commas is kept as an empty name, and X keeps its case.
         s.nextProtos = Protos{"h2", "", "X"};
       })},
      {"nextprotos:", "", with([](auto& s) { s.nextProtos = Protos{""}; })},
      {"nextprotos: a,b; nextprotos: c", "", with([](auto& s) { s.nextProtos = Protos{"c"}; })},
      {"sessionticketsdisabled: true; dynamicrecordsizingdisabled:true", "",
       with([](auto& s) { s.sessionTicketsDisabled = s.dynamicRecordSizingDisabled = true; })},
      {"sessionticketsdisabled: true; sessionticketsdisabled: false", "", none},
      {"sessionticketsdisabled: TRUE", "Invalid custom setting: \"SessionTicketsDisabled: TRUE\"", none},
      {"dynamicrecordsizingdisabled: yes", "Invalid custom setting: \"DynamicRecordSizingDisabled: yes\"",
       none},
      {"Foo: bar", "Unknown custom setting: \"foo\"", none},
      {"nextprotos: h2; : x; maxversion: tls1.3", "Unknown custom setting: \"\"",
       with([](auto& s) { s.nextProtos = Protos{"h2"}; })},
  };
  for (const Case& c : cases) {
    TlsSettings got;
    // A bad item stops the parse, but earlier items stay written. In the BOGUS row maxVersion is
    // 0x0303 afterwards, the good suite before BOGUS is not stored and the minversion item has no
    // effect, so the settings are compared after errors too.
    Err err = applyCustom(c.custom, got);
    EXPECT_EQ(err ? err->text : "", c.error) << c.custom;
    expectEqual(got, c.expected, c.custom);
  }
}

// Settings are written on top of what the record already holds.
TEST(ApplyCustom, KeepsWhatItDoesNotSet) {
  TlsSettings s;
  s.minVersion = 0x0301;
  s.curves = Suites{29};
  s.sessionTicketsDisabled = true;
  // The new list replaces {29} with {23} instead of adding to it, and the two other fields must
  // come through unchanged.
  ASSERT_FALSE(applyCustom("curvepreferences: p256", s));
  EXPECT_EQ(s.minVersion, 0x0301);
  EXPECT_EQ(s.curves, (Suites{23}));
  EXPECT_TRUE(s.sessionTicketsDisabled);
}

}  // namespace
}  // namespace ferrulink

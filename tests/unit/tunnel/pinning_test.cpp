#include "tunnel/pinning.hpp"

#include <gtest/gtest.h>

namespace ferrulink {
namespace {

std::string pem(const std::string& type, const std::string& base64) {
  return "-----BEGIN " + type + "-----\n" + base64 + "\n-----END " + type + "-----\n";
}

TEST(PinnedBlocks, EveryBlockOfEveryTextWhateverItsType) {
  List<CertItem> texts = std::vector<CertItem>{
      {"a.pem", "junk before\n" + pem("PRIVATE KEY", "a2V5") + "between\n" + pem("CERTIFICATE", "Y2VydA==")},
      {"none.pem", "no block at all"},
      {"b.pem", pem("X", "eA==")}};
  // Blocks come out in the order of the texts, then in their order within a text. A text without a
  // block adds nothing, and absent texts give an empty list.
  EXPECT_EQ(PinnedBlocks(texts), (std::vector<std::string>{"key", "cert", "x"}));
  EXPECT_TRUE(PinnedBlocks(std::nullopt).empty());
}

TEST(PinCandidates, UnverifiedOnlyTheFirstVerifiedOnlyWhatTheChainUsed) {
  const std::vector<std::string> presented = {"leaf", "int", "extra"};
  const std::vector<std::string> chain = {"leaf", "int", "root"};
  const std::vector<std::string> none;
  struct Case {
    const char* name;
    const std::vector<std::string>& presented;
    const std::vector<std::string>* chain;
    std::vector<std::string_view> expected;
  } cases[] = {
      {"not verified", presented, nullptr, {"leaf"}},
      {"verified", presented, &chain, {"leaf", "int"}},
      {"nothing presented", none, nullptr, {}},
  };
  // A null chain means the peer was not verified, so only the first certificate counts. With a
  // chain the result is the overlap: "extra" was presented but not used, and "root" was used but
  // not presented.
  for (const Case& c : cases) EXPECT_EQ(PinCandidates(c.presented, c.chain), c.expected) << c.name;
}

TEST(CheckPinned, WholeBytesMatchOrTheSidesError) {
  const std::vector<std::string> pinned = {"aaaa", "bbbb"};
  struct Case {
    std::vector<std::string_view> candidates;
    std::vector<std::string> pinned;
    PinSide side;
    Err expected;
  } cases[] = {
      {{"zzzz", "bbbb"}, pinned, PinSide::kListen, std::nullopt},
      {{"bbb"}, pinned, PinSide::kConnect, MakeError("Failed to verify server certificate")},
      {{"bbbbb"}, pinned, PinSide::kListen, MakeError("Failed to verify client certificate")},
      {{}, pinned, PinSide::kListen, MakeError("Failed to verify client certificate")},
      {{"aaaa"}, {}, PinSide::kConnect, MakeError("Failed to verify server certificate")},
  };
  for (const Case& c : cases) {
    Err got = CheckPinned(c.candidates, c.pinned, c.side);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->text, c.expected->text);
    }
  }
}

}  // namespace
}  // namespace ferrulink

// Address texts: joining a host and a port, and taking them apart again.
#include <gtest/gtest.h>

#include "tunnel/tcp.hpp"

namespace ferrulink {
namespace {

TEST(JoinHostPort, BracketsHostsWithColons) {
  struct Case {
    std::string host;
    long long port;
    std::string want;
  };
  const Case cases[] = {
      {"::1", 443, "[::1]:443"},
      {"0.0.0.0", 443, "0.0.0.0:443"},
      {"", 443, ":443"},
      {"[::1]", 443, "[[::1]]:443"},
      {"example.org", 8080, "example.org:8080"},
      {"fe80::1%eth0", 80, "[fe80::1%eth0]:80"},
      {"h", -1, "h:-1"},
      {"h", 70000, "h:70000"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinHostPort(c.host, c.port), c.want) << c.host;
}

TEST(SplitHostPort, TakesApartWhatJoiningMakes) {
  struct Case {
    std::string address;
    bool ok;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"[::1]:443", true, "::1", 443},
      {"0.0.0.0:443", true, "0.0.0.0", 443},
      {":443", true, "", 443},
      {"localhost:0", true, "localhost", 0},
      {"h:65535", true, "h", 65535},
      {"[[::1]]:443", false, "", 0},
      {"h:65536", false, "", 0},
      {"h:70000", false, "", 0},
      {"h:-1", false, "", 0},
      {"h:", false, "", 0},
      {"h", false, "", 0},
      {"::1:443", false, "", 0},
      {"[::1:443", false, "", 0},
  };
  for (const Case& c : cases) {
    Result<HostPort> r = SplitHostPort(c.address);
    EXPECT_EQ(r.ok(), c.ok) << c.address;
    if (r.ok() && c.ok) {
      EXPECT_EQ(r.value().host, c.host) << c.address;
      EXPECT_EQ(r.value().port, c.port) << c.address;
    }
  }
}

TEST(DialDeadline, ZeroIsNoLimitAndNegativeHasRunOut) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(DialDeadline(0));
  ASSERT_TRUE(DialDeadline(-1));
  EXPECT_LT(*DialDeadline(-1), now);
  ASSERT_TRUE(DialDeadline(5));
  EXPECT_GT(*DialDeadline(5), now + std::chrono::seconds(4));
  // The largest values neither overflow nor wrap around.
  EXPECT_GT(*DialDeadline(INT32_MAX), now);
  EXPECT_LT(*DialDeadline(INT32_MIN), now);
}

}  // namespace
}  // namespace ferrulink

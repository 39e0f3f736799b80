// The connection log's line and destinations, and the metrics' text.
#include <gtest/gtest.h>
#include <syslog.h>

#include <sstream>
#include <string>

#include "tunnel/conn_log.hpp"
#include "tunnel/metrics.hpp"

namespace ferrulink {
namespace {

TEST(ConnLog, ValuesAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"127.0.0.1:443", "127.0.0.1:443"},
      {"", "\"\""},
      {"<a:1 -> b:2>", "\"<a:1 -> b:2>\""},
      {"/CN=a=b", "\"/CN=a=b\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {std::string("a\nb\r\tc\x01\x7f", 8), "\"a\\nb\\r\\tc\\x01\\x7f\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays as it is
  };
  for (const Case& c : cases) EXPECT_EQ(LogValue(c.in), c.out) << c.in;
}

TEST(ConnLog, LineHoldsEveryFactInItsOrder) {
  std::string label = "<127.0.0.1:8443 -> 10.0.0.1:80>";
  ConnRecord r;
  r.label = &label;
  r.wallStart = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  r.client = "192.0.2.7:51000";
  r.backend = "10.0.0.1:80";
  r.listen.reset(new TlsFacts{"TLSv1.3", "TLS_AES_128_GCM_SHA256", "example.org", "h2", "/CN=client", true});
  r.up = 12;
  r.down = 3456;
  r.end = Ending::kReset;
  r.reason = "read: connection reset by peer";
  EXPECT_EQ(
      FormatConnLine(r, std::chrono::milliseconds(1500)),
      "time=2027-01-15T08:00:01.500Z tunnel=\"<127.0.0.1:8443 -> 10.0.0.1:80>\" client=192.0.2.7:51000 "
      "backend=10.0.0.1:80 listen_tls=TLSv1.3 listen_cipher=TLS_AES_128_GCM_SHA256 listen_sni=example.org "
      "listen_alpn=h2 listen_peer=\"/CN=client\" up=12 down=3456 duration=1.500 end=reset "
      "reason=\"read: connection reset by peer\"");
  // A plain connection without a reason: no TLS keys and no reason key.
  ConnRecord plain;
  plain.label = &label;
  plain.end = Ending::kClient;
  std::string line = FormatConnLine(plain, {});
  EXPECT_EQ(line.find("_tls"), std::string::npos);
  EXPECT_EQ(line.find("reason="), std::string::npos);
  EXPECT_NE(line.find(" end=client"), std::string::npos);
}

TEST(ConnLog, TimesAndDurationsKeepTheirWidths) {
  using std::chrono::microseconds;
  struct Case {
    microseconds start, duration;
    std::string time, seconds;
  } cases[] = {
      {microseconds(0), microseconds(0), "1970-01-01T00:00:00.000Z", "0.000"},
      {microseconds(946684799999000), microseconds(499), "1999-12-31T23:59:59.999Z", "0.000"},
      {microseconds(1800000000000000), microseconds(500), "2027-01-15T08:00:00.000Z", "0.001"},
      {microseconds(1800000000007000), microseconds(59999500), "2027-01-15T08:01:00.006Z", "60.000"},
      {microseconds(1800000000000000), microseconds(86400123456), "2027-01-16T08:00:00.123Z", "86400.123"},
  };
  std::string label = "t";
  for (const Case& c : cases) {
    ConnRecord r;
    r.label = &label;
    r.wallStart = std::chrono::system_clock::time_point(c.start);
    std::string line = FormatConnLine(r, c.duration);
    EXPECT_EQ(line.substr(0, line.find(' ')), "time=" + c.time) << c.start.count();
    EXPECT_NE(line.find(" duration=" + c.seconds + " "), std::string::npos) << line;
  }
}

TEST(ConnLog, AddressesAsJoinedHostAndPort) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  struct Case {
    tcp::endpoint e;
    std::string text;
  } cases[] = {
      {{make_address("192.0.2.7"), 51000}, "192.0.2.7:51000"},
      {{make_address("0.0.0.0"), 0}, "0.0.0.0:0"},
      {{make_address("255.255.255.255"), 65535}, "255.255.255.255:65535"},
      {{make_address("10.0.100.9"), 80}, "10.0.100.9:80"},
      {{make_address("::1"), 4000}, "[::1]:4000"},
      {{make_address("::ffff:1.2.3.4"), 5}, "[::ffff:1.2.3.4]:5"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressText(c.e), c.text);
}

TEST(ConnLog, StartLineNamesTheConnection) {
  std::string label = "<a:1 -> b:2>";
  ConnRecord r;
  r.label = &label;
  r.wallStart = std::chrono::system_clock::time_point(std::chrono::milliseconds(1800000000042));
  r.client = "[::1]:4000";
  r.backend = "b:2";
  EXPECT_EQ(
      FormatStartLine(r),
      "time=2027-01-15T08:00:00.042Z event=start tunnel=\"<a:1 -> b:2>\" client=[::1]:4000 backend=b:2");
}

TEST(ConnLog, EveryEndingHasItsName) {
  const char* names[] = {"client", "backend", "timeout", "handshake", "dial", "reset", "policy"};
  for (size_t i = 0; i < static_cast<size_t>(Ending::kCount); ++i) {
    EXPECT_EQ(EndingName(static_cast<Ending>(i)), names[i]);
  }
}

TEST(ConnLog, Destinations) {
  auto s = ParseLogTarget("syslog");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s.value().syslog);
  EXPECT_EQ(s.value().facility, LOG_DAEMON);
  auto l = ParseLogTarget("syslog:local3");
  ASSERT_TRUE(l);
  EXPECT_EQ(l.value().facility, LOG_LOCAL3);
  auto f = ParseLogTarget("/var/log/ferrulink/connections.log");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f.value().syslog);
  EXPECT_EQ(f.value().path, "/var/log/ferrulink/connections.log");
  for (const char* bad : {"", "relative/path", "syslog:nope", "syslog:", "journal"}) {
    EXPECT_FALSE(ParseLogTarget(bad)) << bad;
  }
}

TEST(Metrics, HandshakeReasonsFallIntoABoundedSet) {
  struct Case {
    const char* text;
    HandshakeFailure want;
  } cases[] = {
      {"tls: error:0A000086:SSL routines::certificate verify failed", HandshakeFailure::kCertificate},
      {"tls: error:0A0000C7:SSL routines::peer did not return a certificate", HandshakeFailure::kCertificate},
      {"tls: error:0A0000C1:SSL routines::no shared cipher", HandshakeFailure::kNoSharedCipher},
      {"tls: error:0A000102:SSL routines::unsupported protocol version", HandshakeFailure::kProtocolVersion},
      {"tls handshake: i/o timeout", HandshakeFailure::kTimeout},
      {"tls: unexpected end of stream", HandshakeFailure::kClosed},
      {"tls: Connection reset by peer", HandshakeFailure::kClosed},
      {"tls: error:0A00010B:SSL routines::wrong version number", HandshakeFailure::kProtocolVersion},
      {"tls: something new", HandshakeFailure::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyHandshakeFailure(c.text), c.want) << c.text;
}

// Counted on this thread, summed by a scrape: the text has every family
// with HELP and TYPE, cumulative buckets, and escaped labels.
TEST(Metrics, ExpositionSumsWhatWasCounted) {
  SetupMetrics({"<127.0.0.1:1 -> 127.0.0.1:2>", "odd \"label\"\\"});
  CountAccepted(0);
  CountAccepted(0);
  CountAccepted(1);
  CountDial(0, std::chrono::microseconds(700), false);
  CountDial(0, std::chrono::milliseconds(30), false);
  CountDial(0, std::chrono::seconds(1), true);
  CountHandshake(0, std::chrono::milliseconds(3), std::nullopt, false);
  CountHandshake(0, {}, Error{"tls: no shared cipher", 0}, false);
  CountHandshake(0, {}, std::nullopt, true);
  ConnRecord r;
  r.tunnel = 0;
  r.up = 10;
  r.down = 20;
  r.end = Ending::kBackend;
  CountEnded(r);
  std::string text = MetricsText();
  auto has = [&text](const std::string& line) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  };
  const std::string t0 = "tunnel=\"<127.0.0.1:1 -> 127.0.0.1:2>\"";
  has("ferrulink_connections_accepted_total{" + t0 + "} 2");
  has("ferrulink_connections_accepted_total{tunnel=\"odd \\\"label\\\"\\\\\"} 1");
  has("ferrulink_connections_active{" + t0 + "} 1");
  has("ferrulink_connections_ended_total{" + t0 + ",end=\"backend\"} 1");
  has("ferrulink_connections_ended_total{" + t0 + ",end=\"policy\"} 0");
  has("ferrulink_dial_failures_total{" + t0 + "} 1");
  has("ferrulink_handshake_failures_total{" + t0 + ",reason=\"no_shared_cipher\"} 1");
  has("ferrulink_handshake_failures_total{" + t0 + ",reason=\"timeout\"} 1");
  has("ferrulink_bytes_total{" + t0 + ",direction=\"up\"} 10");
  has("ferrulink_bytes_total{" + t0 + ",direction=\"down\"} 20");
  has("ferrulink_dial_seconds_bucket{" + t0 + ",le=\"0.001\"} 1");
  has("ferrulink_dial_seconds_bucket{" + t0 + ",le=\"0.025\"} 1");
  has("ferrulink_dial_seconds_bucket{" + t0 + ",le=\"0.05\"} 2");
  has("ferrulink_dial_seconds_bucket{" + t0 + ",le=\"+Inf\"} 2");
  has("ferrulink_dial_seconds_count{" + t0 + "} 2");
  has("ferrulink_dial_seconds_sum{" + t0 + "} 0.030700");
  has("ferrulink_handshake_seconds_count{" + t0 + "} 1");
  has("# TYPE ferrulink_dial_seconds histogram");
  EXPECT_NE(text.find("\nferrulink_build_info{version=\""), std::string::npos);
  // Every sample's family was announced before it.
  std::istringstream in(text);
  std::string declared;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      declared = line.substr(7, line.find(' ', 7) - 7);
    } else if (line[0] != '#') {
      EXPECT_EQ(line.rfind(declared, 0), 0u) << line;
    }
  }
}

}  // namespace
}  // namespace ferrulink

// A tunnel in a fleet behind a balancer and in front of backends that want
// the client's address: the PROXY protocol read and sent end to end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "support/tls_test_pki.hpp"
#include "support/tunnel_net.hpp"
#include "tunnel/proxy_protocol.hpp"

namespace ferrulink::test {
namespace {

using namespace std::string_literals;

const std::string kSig = "\r\n\r\n\0\r\nQUIT\n"s;

std::string localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto port = ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
  return std::to_string(ntohs(port));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The backend of the tests: reads one connection's header with the
// program's parser, then the client's bytes.
struct Seen {
  ProxyParse header;
  std::string data;
};
Seen readBackend(int listener, size_t dataBytes) {
  Seen s;
  Fd conn = AcceptWithin(listener);
  if (!conn) return s;
  std::string got;
  while (got.size() < kProxyMaxHeader) {
    s.header = ParseProxyHeader(got, kProxyV1 | kProxyV2);
    if (s.header.status != ProxyParse::kNeedMore) break;
    char c;
    if (recv(conn.get(), &c, 1, 0) != 1) break;
    got += c;
  }
  s.data = ReadUpTo(conn.get(), dataBytes);
  return s;
}

class Fleet : public ::testing::Test {
 protected:
  void start(const nlohmann::json& tunnels, nlohmann::json top = nlohmann::json::object()) {
    child_ = std::make_unique<Child>(ForegroundCommand(dir_, ConfigOf(tunnels, std::move(top))));
    ASSERT_TRUE(child_->WaitForErr("Start successfully.")) << child_->err();
  }
  TempDir dir_;
  std::unique_ptr<Child> child_;
};

// Without a header of the client's own, the backend learns the real client:
// IPv4 and IPv6 on one dual-stack listener, in both versions.
TEST_F(Fleet, SendsTheRealClientAddress) {
  int p1 = 0, p2 = 0;
  Fd b1 = ListenLoopback(p1), b2 = ListenLoopback(p2);
  const int l1 = FreePort(), l2 = FreePort();
  auto listen = [](int port) { return nlohmann::json{{"address", ""}, {"port", port}}; };
  start({TunnelOf(listen(l1), Side(p1, {{"proxy-protocol", "v1"}})),
         TunnelOf(listen(l2), Side(p2, {{"proxy-protocol", "v2"}}))});
  for (bool v6 : {false, true}) {
    for (int version : {1, 2}) {
      Fd client = Dial(version == 1 ? l1 : l2, v6);
      ASSERT_TRUE(client);
      ASSERT_TRUE(SendAll(client.get(), "hello"));
      Seen s = readBackend(version == 1 ? b1.get() : b2.get(), 5);
      ASSERT_EQ(s.header.status, ProxyParse::kDone) << s.header.error;
      EXPECT_EQ(s.header.header.version, version);
      const ProxyHeader& h = s.header.header;
      EXPECT_EQ(h.family, v6 ? 6 : 4);
      EXPECT_EQ(IpText(h.source, h.family), v6 ? "::1" : "127.0.0.1");
      EXPECT_EQ(IpText(h.destination, h.family), v6 ? "::1" : "127.0.0.1");
      EXPECT_EQ(std::to_string(h.sourcePort), localPort(client.get()));
      EXPECT_EQ(h.destinationPort, version == 1 ? l1 : l2);
      EXPECT_EQ(s.data, "hello");
    }
  }
}

// A trusted balancer's header gives the address passed on; the header itself
// never reaches the backend, and what follows it is relayed whole.
TEST_F(Fleet, PassesOnTheAddressABalancerGave) {
  int p = 0;
  Fd backend = ListenLoopback(p);
  const int l = FreePort();
  start(nlohmann::json::array(
      {TunnelOf(Side(l, {{"proxy-protocol", "any"}, {"proxy-from", {"10.0.0.0/8", "127.0.0.0/8"}}}),
                Side(p, {{"proxy-protocol", "v1"}}))}));
  struct Case {
    std::string header, want;
  };
  const Case cases[] = {
      {"PROXY TCP6 2001:db8::7 2001:db8::1 4444 443\r\n", "PROXY TCP6 2001:db8::7 2001:db8::1 4444 443\r\n"},
      {"PROXY TCP4 192.0.2.9 198.51.100.1 1234 443\r\n", "PROXY TCP4 192.0.2.9 198.51.100.1 1234 443\r\n"},
      {kSig + "\x21\x11\x00\x0c\xc0\x00\x02\x01\xc6\x33\x64\x02\xdc\x04\x01\xbb"s,
       "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n"},
      // A balancer's health check: relayed, without an address.
      {kSig + "\x20\x00\x00\x00"s, "PROXY UNKNOWN\r\n"},
  };
  for (const Case& c : cases) {
    Fd client = Dial(l);
    ASSERT_TRUE(client);
    ASSERT_TRUE(SendAll(client.get(), c.header + "payload"));
    Fd conn = AcceptWithin(backend.get());
    ASSERT_TRUE(conn);
    EXPECT_EQ(ReadUpTo(conn.get(), c.want.size() + 7), c.want + "payload");
  }
}

// The connection log's lines as fields (values unquoted, not unescaped).
using Fields = std::map<std::string, std::string>;
std::vector<Fields> logLines(const std::string& path) {
  std::vector<Fields> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    Fields& f = out.emplace_back();
    for (size_t i = 0; i < line.size();) {
      size_t eq = line.find('=', i);
      if (eq == std::string::npos) break;
      std::string key = line.substr(i, eq - i);
      size_t end = eq + 1;
      if (end < line.size() && line[end] == '"') {
        for (++end; end < line.size() && line[end] != '"'; ++end) end += line[end] == '\\';
        f[key] = line.substr(eq + 2, end - eq - 2);
        ++end;
      } else {
        end = std::min(line.find(' ', end), line.size());
        f[key] = line.substr(eq + 1, end - eq - 1);
      }
      i = end + 1;
    }
  }
  return out;
}

// The lines with end=policy, once there are n of them.
std::vector<Fields> refusedLines(const std::string& path, size_t n) {
  std::vector<Fields> refused;
  for (int i = 0; i < 500 && refused.size() < n; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    refused.clear();
    for (Fields& f : logLines(path)) {
      if (f["end"] == "policy") refused.push_back(std::move(f));
    }
  }
  return refused;
}

// One sample of the metrics listener's text, summed over its tunnels.
uint64_t scraped(int port, const std::string& name, const std::string& label) {
  Fd fd = Dial(port);
  if (!fd || !SendAll(fd.get(), "GET /metrics HTTP/1.0\r\n\r\n")) return 0;
  std::istringstream text(ReadToEnd(fd.get()));
  uint64_t sum = 0;
  for (std::string l; std::getline(text, l);) {
    if (l.rfind(name + "{", 0) == 0 && l.find(label) != std::string::npos)
      sum += std::stoull(l.substr(l.rfind(' ') + 1));
  }
  return sum;
}

// Every hostile header is closed without a backend connection, logged with
// end=policy and its reason, counted by the metrics, and none holds up the
// others (they run at once).
TEST_F(Fleet, RefusesHostileHeadersWithoutDialling) {
  int p = 0;
  Fd backend = ListenLoopback(p);
  const int trusting = FreePort(), wary = FreePort(), metrics = FreePort();
  const std::string log = dir_ / "conn.log";
  start({TunnelOf(Side(trusting, {{"proxy-protocol", "v1"}, {"proxy-from", {"127.0.0.1/32"}}}), Side(p)),
         TunnelOf(Side(wary, {{"proxy-protocol", "any"}, {"proxy-from", {"10.0.0.0/8", "::1"}}}), Side(p))},
        {{"connection-log", log}, {"metrics", "127.0.0.1:" + std::to_string(metrics)}});
  struct Case {
    const char* name;
    int port;
    std::string data;
    bool drip;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"untrusted source", wary, "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n", false, "not a trusted PROXY source"},
      {"truncated", trusting, "PROXY TCP4 1.2.3.4 5.6.", false, "no whole PROXY header in time"},
      {"too long", trusting, "PROXY TCP4 " + std::string(120, '1') + "\r\n", false, "PROXY line too long"},
      {"wrong signature", trusting, "GET / HTTP/1.1\r\n\r\n", false, "not a PROXY header"},
      {"line without CRLF", trusting, "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", false, "PROXY line without CRLF"},
      {"version not enabled", trusting, kSig + "\x21\x11\x00\x0c" + std::string(12, '\1'), false,
       "PROXY protocol version 2 not accepted"},
      {"slow drip", trusting, "PROXY TCP4 192.0.2.1 192.0.2.2 1000 2000\r\n", true,
       "no whole PROXY header in time"},
  };
  std::vector<Fd> clients;
  std::vector<std::thread> drips;
  for (const Case& c : cases) {
    clients.push_back(Dial(c.port));
    ASSERT_TRUE(clients.back()) << c.name;
    if (!c.drip) {
      SendAll(clients.back().get(), c.data);
      continue;
    }
    // A byte every 200 ms: the whole line would take 8 s.
    drips.emplace_back([fd = clients.back().get(), data = c.data] {
      for (char ch : data) {
        if (send(fd, &ch, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    bool eof = false;
    ReadUpTo(clients[i].get(), 1, &eof);
    EXPECT_TRUE(eof || errno == ECONNRESET) << cases[i].name;
  }
  for (auto& d : drips) d.join();
  EXPECT_FALSE(AcceptWithin(backend.get(), 500)) << "a refused client reached the backend";
  std::vector<Fields> refused = refusedLines(log, cases.size());
  ASSERT_EQ(refused.size(), cases.size()) << slurp(log);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string client = "127.0.0.1:" + localPort(clients[i].get());
    auto line =
        std::find_if(refused.begin(), refused.end(), [&](Fields& f) { return f["client"] == client; });
    ASSERT_NE(line, refused.end()) << cases[i].name << "\n" << slurp(log);
    EXPECT_EQ((*line)["reason"].find(cases[i].reason), 0u) << cases[i].name << ": " << (*line)["reason"];
    EXPECT_EQ((*line)["backend"], "127.0.0.1:" + std::to_string(p));
  }
  EXPECT_EQ(scraped(metrics, "ferrulink_connections_ended_total", "end=\"policy\""), cases.size());
  // The warnings are paced; the first one comes at once.
  EXPECT_TRUE(child_->WaitForErr(" (1 refused).\n")) << child_->err();
  EXPECT_NE(child_->err().find("WARNING: Refused a client's PROXY header: <127.0.0.1:"), std::string::npos)
      << child_->err();

  // The tunnel still serves a good header at once.
  Fd good = Dial(trusting);
  ASSERT_TRUE(SendAll(good.get(), "PROXY TCP4 192.0.2.1 192.0.2.2 1000 2000\r\nok"));
  Fd conn = AcceptWithin(backend.get());
  ASSERT_TRUE(conn);
  EXPECT_EQ(ReadUpTo(conn.get(), 2), "ok");
}

// A source that is refused as fast as it connects gets a warning now and
// then, each counting the refusals it stands for, and a log line each.
TEST_F(Fleet, AFloodOfRefusalsIsPacedAndEveryOneLogged) {
  int p = 0;
  Fd backend = ListenLoopback(p);
  const int port = FreePort(), metrics = FreePort();
  const std::string log = dir_ / "conn.log";
  start(nlohmann::json::array(
            {TunnelOf(Side(port, {{"proxy-protocol", "v1"}, {"proxy-from", {"10.0.0.0/8"}}}), Side(p))}),
        {{"connection-log", log}, {"metrics", "127.0.0.1:" + std::to_string(metrics)}});
  constexpr size_t kFlood = 200;
  auto refusedOnce = [&] {
    Fd c = Dial(port);
    ASSERT_TRUE(c);
    ReadToEnd(c.get());
  };
  for (size_t i = 0; i < kFlood; ++i) refusedOnce();
  ASSERT_EQ(refusedLines(log, kFlood).size(), kFlood);
  // A pause is a second at the most: the next refusal after one is shown,
  // with what the flood left unshown.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  refusedOnce();
  const std::string last = "(" + std::to_string(kFlood + 1) + " refused";
  ASSERT_TRUE(child_->WaitForErr(last)) << child_->err();

  // Each warning's "(N refused)" or "(N refused, M not shown)".
  const std::string err = child_->err();
  size_t warnings = 0, standFor = 0;
  for (size_t at = err.find(" refused"); at != std::string::npos; at = err.find(" refused", at + 1)) {
    ++warnings;
    standFor += 1;
    if (err.compare(at, 10, " refused, ") == 0) standFor += std::stoul(err.substr(at + 10));
  }
  EXPECT_EQ(standFor, kFlood + 1) << err;
  EXPECT_LT(warnings, kFlood / 4) << err;
  EXPECT_EQ(scraped(metrics, "ferrulink_connections_ended_total", "end=\"policy\""), kFlood + 1);
  EXPECT_FALSE(AcceptWithin(backend.get(), 100));
}

TEST_F(Fleet, RefusesBadProxySettingsAtStart) {
  int p = 0;
  Fd backend = ListenLoopback(p);
  for (nlohmann::json listen : {nlohmann::json{{"proxy-protocol", "v3"}, {"proxy-from", {"::1"}}},
                                nlohmann::json{{"proxy-protocol", "v1"}},
                                nlohmann::json{{"proxy-protocol", "v1"}, {"proxy-from", {"10.0.0.0/33"}}}}) {
    Outcome o = test::Run(ForegroundCommand(
        dir_, ConfigOf(nlohmann::json::array({TunnelOf(Side(FreePort(), listen), Side(p))}))));
    EXPECT_EQ(o.exitCode, 4) << o.err;
    EXPECT_NE(o.err.find("Failed to start tunnel"), std::string::npos) << o.err;
  }
}

// A CA of the test's own with a revocation list: good and revoked servers
// and clients, a list that expired long ago, and a later list that revokes
// the client "later" too.
class RevokingCa {
 public:
  RevokingCa() {
    Shell("set -e; cd " + dir_.path() + R"(
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1.key 2>/dev/null; }
ec ca; openssl req -x509 -new -key ca.key -out ca.pem -days 3650 -subj "/CN=Fleet CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
printf 'extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' > leaf.ext
for n in good bad goodsrv badsrv later; do
  ec $n; openssl req -new -key $n.key -subj "/CN=$n" -out $n.csr
  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile leaf.ext -out $n.pem 2>/dev/null
done
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ncrlnumber=crlnumber\ndefault_md=sha256\ndefault_crl_days=30\n' > ca.cnf
touch index.txt; echo 01 > crlnumber
openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -revoke bad.pem 2>/dev/null
openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -revoke badsrv.pem 2>/dev/null
openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl.pem 2>/dev/null
openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -crl_lastupdate 20200101000000Z \
  -crl_nextupdate 20200102000000Z -out expired.pem 2>/dev/null
openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -revoke later.pem 2>/dev/null
openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl-later.pem 2>/dev/null
)");
  }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

// A revoked client certificate and a revoked backend certificate are
// refused as untrusted ones are; the good ones of the same CA pass.
TEST_F(Fleet, RevokedCertificatesAreRefused) {
  RevokingCa ca;
  int p = 0;
  Fd backend = ListenLoopback(p);
  const int clientAuth = FreePort(), goodSrv = FreePort(), badSrv = FreePort(), viaGood = FreePort(),
            viaBad = FreePort();
  auto tlsListen = [&](int port, const std::string& cert, nlohmann::json extra) {
    nlohmann::json l = Side(port, extra);
    l["certs"] = {{{"cert", ca / (cert + ".pem")}, {"key", ca / (cert + ".key")}}};
    return l;
  };
  auto tlsConnect = [&](int port) {
    return Side(
        port,
        {{"tls", true}, {"server-name", "localhost"}, {"ca", {ca / "ca.pem"}}, {"crl", {ca / "crl.pem"}}});
  };
  start(nlohmann::json::array(
      {TunnelOf(tlsListen(clientAuth, "goodsrv",
                          {{"client-auth", "required"}, {"ca", {ca / "ca.pem"}}, {"crl", {ca / "crl.pem"}}}),
                Side(p)),
       TunnelOf(tlsListen(goodSrv, "goodsrv", nlohmann::json::object()), Side(p)),
       TunnelOf(tlsListen(badSrv, "badsrv", nlohmann::json::object()), Side(p)),
       TunnelOf(Side(viaGood), tlsConnect(goodSrv)), TunnelOf(Side(viaBad), tlsConnect(badSrv))}));

  for (const char* who : {"good", "bad"}) {
    Outcome o = RunTool({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(clientAuth),
                         "-cert", ca / (std::string(who) + ".pem"), "-key", ca / (std::string(who) + ".key"),
                         "-CAfile", ca / "ca.pem", "-quiet", "-no_ign_eof"},
                        "hello");
    Fd conn = AcceptWithin(backend.get());
    ASSERT_TRUE(conn) << who;
    EXPECT_EQ(ReadUpTo(conn.get(), 5), who == std::string("good") ? "hello" : "") << who << ": " << o.err;
  }

  for (int port : {viaGood, viaBad}) {
    Fd client = Dial(port);
    ASSERT_TRUE(SendAll(client.get(), "hello"));
    if (port == viaGood) {
      Fd conn = AcceptWithin(backend.get());
      ASSERT_TRUE(conn);
      EXPECT_EQ(ReadUpTo(conn.get(), 5), "hello");
      continue;
    }
    EXPECT_TRUE(child_->WaitForErr("Failed to dial to backend server: <127.0.0.1:" + std::to_string(viaBad)))
        << child_->err();
    EXPECT_NE(child_->err().find("certificate revoked"), std::string::npos) << child_->err();
  }
}

TEST_F(Fleet, UnreadableOrExpiredCrlIsReportedAtStart) {
  RevokingCa ca;
  for (const std::string& file : {ca / "expired.pem", ca / "missing.pem", ca / "ca.pem"}) {
    nlohmann::json listen = Side(FreePort(), {{"crl", {file}}});
    Outcome o =
        test::Run(ForegroundCommand(dir_, ConfigOf(nlohmann::json::array({TunnelOf(listen, Side(1))}))));
    EXPECT_EQ(o.exitCode, 2) << o.err;
    const char* message =
        file.ends_with("missing.pem") ? "Failed to read CRL file: " : "Failed to load CRL file: ";
    EXPECT_NE(o.err.find(message + file + "."), std::string::npos) << o.err;
  }
}

std::string ticketKey(unsigned seed) {
  std::string raw = RandomBytes(80, seed);
  unsigned char out[120];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(raw.data()), 80);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// A session that one instance began resumes on another instance that reads
// the same key file, and on one whose file holds that key as a previous
// one; an instance with other keys makes a full handshake.
TEST_F(Fleet, TicketsResumeAcrossInstancesSharingKeys) {
  RevokingCa ca;
  int p = 0;
  Fd backend = ListenLoopback(p);
  const std::string k1 = ticketKey(1), k2 = ticketKey(2), k3 = ticketKey(3);
  auto keyFile = [&](const std::string& name, const std::string& text) {
    std::string path = dir_.Write(name, text);
    chmod(path.c_str(), 0600);
    return path;
  };
  const std::string same = keyFile("same.keys", "# current\n" + k1 + "\n");
  const std::string rotated = keyFile("rotated.keys", k2 + "\n\n" + k1 + "\n");
  const std::string other = keyFile("other.keys", k3 + "\n");
  auto listen = [&](int port, const std::string& keys) {
    nlohmann::json l = Side(port, {{"ticket-keys", keys}});
    l["certs"] = {{{"cert", ca / "goodsrv.pem"}, {"key", ca / "goodsrv.key"}}};
    return l;
  };
  const int first = FreePort(), onSame = FreePort(), onRotated = FreePort(), onOther = FreePort();
  TempDir secondDir;
  Child second(ForegroundCommand(secondDir, ConfigOf(nlohmann::json::array({
                                                TunnelOf(listen(onSame, same), Side(p)),
                                                TunnelOf(listen(onRotated, rotated), Side(p)),
                                                TunnelOf(listen(onOther, other), Side(p)),
                                            }))));
  start(nlohmann::json::array({TunnelOf(listen(first, same), Side(p))}));
  ASSERT_TRUE(second.WaitForErr("Start successfully.")) << second.err();
  EXPECT_EQ(child_->err().find(k1.substr(0, 20)), std::string::npos);

  const std::string session = dir_ / "session.pem";
  for (const std::string version : {"1.2", "1.3"}) {
    // A TLS 1.3 ticket comes after the handshake: standard input stays open
    // a moment so that the client reads it.
    auto connect = [&](int port, const std::string& sessionFlag) {
      return Shell("sleep 1 | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -tls" +
                   (version == "1.2" ? "1_2" : "1_3") + " -CAfile " + ca / "ca.pem" + " " + sessionFlag +
                   " " + session + " 2>&1");
    };
    const std::string fresh = "New, TLSv" + version, resumed = "Reused, TLSv" + version;
    std::string out = connect(first, "-sess_out");
    ASSERT_NE(out.find(fresh), std::string::npos) << out;
    EXPECT_NE(connect(onSame, "-sess_in").find(resumed), std::string::npos) << version;
    EXPECT_NE(connect(onRotated, "-sess_in").find(resumed), std::string::npos) << version;
    EXPECT_NE(connect(onOther, "-sess_in").find(fresh), std::string::npos) << version;
  }
}

using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

bool roundTrip(End& client, int served, const std::string& text) {
  return client.Send(text) && ReadUpTo(served, text.size()) == text && SendAll(served, text) &&
         client.Recv(text.size()) == text;
}

// The name of the key that issued a session's ticket: its first 16 bytes.
std::string ticketName(const SSL_SESSION* s) {
  const unsigned char* ticket = nullptr;
  size_t len = 0;
  SSL_SESSION_get0_ticket(s, &ticket, &len);
  return std::string(reinterpret_cast<const char*>(ticket), std::min<size_t>(len, 16));
}

// A client connection through a TLS tunnel that shows the CA's certificate
// cert (and offers session): open once a round trip to the backend passed,
// none when the tunnel refused it.
struct Held {
  End client;
  Fd served;
};
std::optional<Held> through(int port, int backend, const RevokingCa& ca, const std::string& cert,
                            SSL_SESSION* session = nullptr) {
  SslCtxPtr ctx = TrustingClient();
  if (SSL_CTX_use_certificate_file(ctx.get(), (ca / (cert + ".pem")).c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), (ca / (cert + ".key")).c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::nullopt;
  }
  Held h{{Dial(port), nullptr}, {}};
  if (!h.client) return std::nullopt;
  h.client.ssl.reset(SSL_new(ctx.get()));
  SSL_set_fd(h.client.ssl.get(), h.client.fd.get());
  if (session) SSL_set_session(h.client.ssl.get(), session);
  bool shook = SSL_connect(h.client.ssl.get()) == 1;
  ERR_clear_error();
  h.served = AcceptWithin(backend);  // dialled before the client's handshake
  if (!shook || !h.served || !roundTrip(h.client, h.served.get(), "ping")) return std::nullopt;
  return h;
}

// A reload takes a newer revocation list and a rotated key file: a client
// revoked since is refused, its ticket too, while its open connection goes
// on; a ticket of the previous key still resumes, and tickets come under
// the new key. A file that fails keeps the contexts the tunnel had.
TEST_F(Fleet, AReloadTakesNewRevocationsAndRotatedTicketKeys) {
  RevokingCa ca;
  int p = 0;
  Fd backend = ListenLoopback(p);
  // Written beside and renamed into place, as tools do it.
  auto place = [&](const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string fresh = dir_.Write(name + ".new", text), path = dir_ / name;
    chmod(fresh.c_str(), mode);
    EXPECT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    return path;
  };
  const std::string k1 = ticketKey(1), k2 = ticketKey(2), rotated = k2 + "\n" + k1 + "\n";
  auto nameOf = [](unsigned seed) { return RandomBytes(80, seed).substr(0, 16); };
  const std::string crl = place("cur.crl", slurp(ca / "crl.pem")), keys = place("t.keys", k1 + "\n");
  const int port = FreePort();
  nlohmann::json listen = Side(
      port, {{"client-auth", "required"}, {"ca", {ca / "ca.pem"}}, {"crl", {crl}}, {"ticket-keys", keys}});
  listen["certs"] = {{{"cert", ca / "goodsrv.pem"}, {"key", ca / "goodsrv.key"}}};
  start(nlohmann::json::array({TunnelOf(listen, Side(p))}), {{"reload-signal", "SIGHUP"}});

  std::optional<Held> held = through(port, backend.get(), ca, "later");
  ASSERT_TRUE(held);
  SessionPtr heldTicket(SSL_get1_session(held->client.ssl.get()), SSL_SESSION_free);
  std::optional<Held> first = through(port, backend.get(), ca, "good");
  ASSERT_TRUE(first);
  SessionPtr ticket(SSL_get1_session(first->client.ssl.get()), SSL_SESSION_free);
  ASSERT_TRUE(ticket && SSL_SESSION_is_resumable(ticket.get()));
  EXPECT_EQ(ticketName(ticket.get()), nameOf(1));

  place("cur.crl", slurp(ca / "crl-later.pem"));
  place("t.keys", rotated);
  child_->Signal(SIGHUP);
  ASSERT_TRUE(child_->WaitForErr("Reload successfully: 1 of 1 tunnels renewed.")) << child_->err();
  EXPECT_FALSE(through(port, backend.get(), ca, "later")) << "a client revoked since was let in";
  EXPECT_FALSE(through(port, backend.get(), ca, "later", heldTicket.get()))
      << "a client revoked since came back in with its ticket";
  EXPECT_TRUE(roundTrip(held->client, held->served.get(), "still")) << "an open connection was cut";
  std::optional<Held> resumed = through(port, backend.get(), ca, "good", ticket.get());
  ASSERT_TRUE(resumed);
  EXPECT_EQ(SSL_session_reused(resumed->client.ssl.get()), 1) << "a ticket of the previous key failed";
  SessionPtr renewed(SSL_get1_session(resumed->client.ssl.get()), SSL_SESSION_free);
  EXPECT_EQ(ticketName(renewed.get()), nameOf(2));
  std::optional<Held> fresh = through(port, backend.get(), ca, "good");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(ticketName(SessionPtr(SSL_get1_session(fresh->client.ssl.get()), SSL_SESSION_free).get()),
            nameOf(2));

  // The list unreadable, the key file open to others and without the
  // previous key: each reload fails and the tunnel goes on as it was.
  struct Broken {
    std::string name, text, good;
    mode_t mode;
  };
  for (const Broken& b : {Broken{"cur.crl", "not a list\n", slurp(ca / "crl-later.pem"), 0600},
                          Broken{"t.keys", k2 + "\n", rotated, 0644}}) {
    SCOPED_TRACE(b.name);
    std::string path = place(b.name, b.text, b.mode);
    child_->Signal(SIGHUP);
    EXPECT_TRUE(child_->WaitForErr("WARNING: Failed to reload certificates of tunnel " + Label(port, p) +
                                   " from file: " + path + ".\n"))
        << child_->err();
    EXPECT_FALSE(through(port, backend.get(), ca, "later"));
    std::optional<Held> again = through(port, backend.get(), ca, "good", ticket.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(SSL_session_reused(again->client.ssl.get()), 1);
    place(b.name, b.good);
  }
  EXPECT_TRUE(roundTrip(held->client, held->served.get(), "end"));
  EXPECT_EQ(child_->err().find(k2.substr(0, 20)), std::string::npos);
}

// A reload renews the contexts and keeps the rest: after it, the tunnel
// still reads the balancer's header and passes on the address it gave.
TEST_F(Fleet, AReloadKeepsTheProxyProtocol) {
  const Pki& pki = Pki::Get();
  int p = 0;
  Fd backend = ListenLoopback(p);
  const int port = FreePort();
  nlohmann::json listen = Side(port, {{"proxy-protocol", "v1"}, {"proxy-from", {"127.0.0.0/8"}}});
  listen["certs"] = {
      {{"cert", dir_.Write("chain.pem", pki.Chain("server"))}, {"key", pki.Path("server.key")}}};
  start(nlohmann::json::array({TunnelOf(listen, Side(p, {{"proxy-protocol", "v2"}}))}),
        {{"reload-signal", "SIGHUP"}});
  SslCtxPtr ctx = TrustingClient();
  for (const char* when : {"before", "after"}) {
    SCOPED_TRACE(when);
    if (std::string(when) == "after") {
      child_->Signal(SIGHUP);
      ASSERT_TRUE(child_->WaitForErr("Reload successfully: 1 of 1 tunnels renewed.")) << child_->err();
    }
    End client{Dial(port), nullptr};
    ASSERT_TRUE(client);
    ASSERT_TRUE(SendAll(client.fd.get(), "PROXY TCP4 192.0.2.9 198.51.100.1 1234 443\r\n"));
    ASSERT_TRUE(Secure(client, ctx.get(), false)) << child_->err();
    ASSERT_TRUE(client.Send("hello"));
    Seen s = readBackend(backend.get(), 5);
    ASSERT_EQ(s.header.status, ProxyParse::kDone) << s.header.error;
    EXPECT_EQ(IpText(s.header.header.source, s.header.header.family), "192.0.2.9");
    EXPECT_EQ(s.data, "hello");
  }
}

// A key file open to other users, or not of keys, stops the start; no
// message shows a key.
TEST_F(Fleet, RefusesUnsafeOrMalformedKeyFiles) {
  RevokingCa ca;
  const std::string key = ticketKey(4);
  struct Case {
    std::string text;
    mode_t mode;
    const char* message;
  };
  const Case cases[] = {
      {key + "\n", 0644, "Failed to read ticket key file: "},
      {key + "\n", 0640, "Failed to read ticket key file: "},
      {key.substr(0, 100) + "\n", 0600, "Failed to load ticket key file: "},
      {"# only a comment\n", 0600, "Failed to load ticket key file: "},
      {key.substr(0, 104) + "!!!=\n", 0600, "Failed to load ticket key file: "},
  };
  for (const Case& c : cases) {
    std::string path = dir_.Write("t.keys", c.text);
    chmod(path.c_str(), c.mode);
    nlohmann::json l = Side(FreePort(), {{"ticket-keys", path}});
    l["certs"] = {{{"cert", ca / "goodsrv.pem"}, {"key", ca / "goodsrv.key"}}};
    Outcome o = test::Run(ForegroundCommand(dir_, ConfigOf(nlohmann::json::array({TunnelOf(l, Side(1))}))));
    EXPECT_EQ(o.exitCode, 2) << o.err;
    EXPECT_NE(o.err.find(c.message + path + "."), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(key.substr(0, 20)), std::string::npos) << o.err;
  }
}

// The display shows the new keys as written, and never the texts they load.
TEST_F(Fleet, DisplayShowsTheKeysButNotTheirTexts) {
  nlohmann::json listen = Side(443, {{"proxy-protocol", "any"},
                                     {"proxy-from", {"10.0.0.0/8"}},
                                     {"ticket-keys", "/etc/t.keys"},
                                     {"ticket-keys_data", "SECRET"},
                                     {"crl", {"a.crl"}},
                                     {"crl_pem", {{{"cert", "a.crl"}, {"cert_pem", "CRLTEXT"}}}}});
  nlohmann::json connect = Side(80, {{"proxy-protocol", "v2"}, {"crl", {"b.crl"}}});
  Command cmd = ForegroundCommand(dir_, ConfigOf(nlohmann::json::array({TunnelOf(listen, connect)})));
  cmd.argv[1] = "--showcfg";
  Outcome o = test::Run(cmd);
  ASSERT_EQ(o.exitCode, 0) << o.err;
  for (const char* shown :
       {R"("proxy-protocol": "any")", R"("proxy-from": [)", R"("10.0.0.0/8")",
        R"("ticket-keys": "/etc/t.keys")", R"("a.crl")", R"("proxy-protocol": "v2")", R"("b.crl")"}) {
    EXPECT_NE(o.out.find(shown), std::string::npos) << shown << "\n" << o.out;
  }
  for (const char* hidden : {"SECRET", "CRLTEXT", "crl_pem", "ticket-keys_data"}) {
    EXPECT_EQ(o.out.find(hidden), std::string::npos) << hidden << "\n" << o.out;
  }
}

// A connection from a loopback source address of the test's choice
// (127.0.0.2, ::1) to a loopback port of the same family.
Fd dialFrom(const std::string& source, int port) {
  const bool v6 = source.find(':') != std::string::npos;
  Fd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  BoundWaits(fd.get());
  sockaddr_storage from{}, to{};
  socklen_t len = LoopbackAddr(v6, 0, from);
  LoopbackAddr(v6, port, to);
  void* addr = v6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr)
                  : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr);
  if (inet_pton(v6 ? AF_INET6 : AF_INET, source.c_str(), addr) != 1 ||
      bind(fd.get(), reinterpret_cast<sockaddr*>(&from), len) != 0 ||
      connect(fd.get(), reinterpret_cast<sockaddr*>(&to), len) != 0) {
    return {};
  }
  return fd;
}

// One HTTP request over TLS through the fleet from source, offering
// session: whether the backend answered it, whether the session resumed,
// the session it ends with, and the client's port.
struct Visit {
  std::string source;
  bool answered = false, reused = false;
  SessionPtr session{nullptr, SSL_SESSION_free};
  std::string port;
};
Visit visit(const std::string& source, int port, SSL_SESSION* offer = nullptr) {
  Visit v;
  v.source = source;
  SslCtxPtr ctx = TrustingClient();
  End e{dialFrom(source, port), SslPtr(SSL_new(ctx.get()))};
  if (!e) return v;
  v.port = localPort(e.fd.get());
  SSL_set_fd(e.ssl.get(), e.fd.get());
  if (offer) SSL_set_session(e.ssl.get(), offer);
  if (SSL_connect(e.ssl.get()) != 1 || !e.Send("GET / HTTP/1.0\r\n\r\n")) return v;
  std::string reply;
  e.Ends(&reply);
  v.answered = reply.starts_with("HTTP/1.1 200") && reply.ends_with("\r\n\r\nfleet\n");
  v.reused = SSL_session_reused(e.ssl.get()) == 1;
  // Closed in order: a connection freed without its close_notify sent
  // would make its session unresumable.
  SSL_shutdown(e.ssl.get());
  v.session.reset(SSL_get1_session(e.ssl.get()));
  return v;
}

// A small fleet: HAProxy in TCP mode sends version 2 headers to three
// instances that share a ticket key file, each of which sends version 1 or
// 2 to its own port of an nginx backend; a second front sends version 1
// to the first instance. nginx's log shows every client's own address,
// IPv4 and IPv6, and a session made on one instance resumes on the others.
TEST_F(Fleet, BehindHaproxySendProxy) {
  for (const char* tool : {"/usr/sbin/haproxy", "/usr/sbin/nginx"}) {
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  }
  RevokingCa ca;
  const std::string keys = dir_.Write("fleet.keys", ticketKey(7) + "\n");
  chmod(keys.c_str(), 0600);
  const int front = FreePort(), frontV1 = FreePort();
  int instance[3], web[3];
  for (int i = 0; i < 3; ++i) instance[i] = FreePort(), web[i] = FreePort();

  std::string nginx = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir_ / "nginx.pid" +
                      ";\nerror_log " + dir_ / "nginx-error.log" +
                      ";\nevents { worker_connections 64; }\nhttp {\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    nginx += "  "s + temp + "_temp_path " + dir_ / temp + ";\n";
  nginx += "  log_format fleet '$server_port $proxy_protocol_addr $proxy_protocol_port';\n  access_log " +
           dir_ / "access.log" + " fleet;\n  server {\n";
  for (int port : web) nginx += "    listen 127.0.0.1:" + std::to_string(port) + " proxy_protocol;\n";
  nginx += "    location / { return 200 \"fleet\\n\"; }\n  }\n}\n";
  Command web_;
  web_.argv = {
      "nginx", "-p", dir_.path(), "-e", dir_ / "nginx-error.log", "-c", dir_.Write("nginx.conf", nginx)};
  web_.env = CleanEnv(dir_.path());
  web_.stdinNull = true;
  Child backend(web_);

  TempDir dirs[3];
  std::vector<std::unique_ptr<Child>> fleet;
  for (int i = 0; i < 3; ++i) {
    nlohmann::json listen = Side(instance[i], {{"proxy-protocol", i == 0 ? "any" : "v2"},
                                               {"proxy-from", {"127.0.0.0/8", "::1"}},
                                               {"ticket-keys", keys}});
    listen["certs"] = {{{"cert", ca / "goodsrv.pem"}, {"key", ca / "goodsrv.key"}}};
    nlohmann::json connect = Side(web[i], {{"proxy-protocol", i == 1 ? "v2" : "v1"}});
    fleet.push_back(std::make_unique<Child>(
        ForegroundCommand(dirs[i], ConfigOf(nlohmann::json::array({TunnelOf(listen, connect)})))));
  }

  std::string haproxy =
      "global\n  maxconn 64\ndefaults\n  mode tcp\n  timeout connect 5s\n"
      "  timeout client 30s\n  timeout server 30s\n"
      "frontend fleet\n  bind 127.0.0.1:" +
      std::to_string(front) + "\n  bind [::1]:" + std::to_string(front) +
      "\n  default_backend instances\n"
      "frontend v1\n  bind 127.0.0.1:" +
      std::to_string(frontV1) +
      "\n  default_backend first_v1\n"
      "backend instances\n  balance roundrobin\n";
  for (int i = 0; i < 3; ++i)
    haproxy +=
        "  server f" + std::to_string(i) + " 127.0.0.1:" + std::to_string(instance[i]) + " send-proxy-v2\n";
  haproxy += "backend first_v1\n  server f0 127.0.0.1:" + std::to_string(instance[0]) + " send-proxy\n";
  Command balancer;
  balancer.argv = {"haproxy", "-db", "-f", dir_.Write("haproxy.cfg", haproxy)};
  balancer.env = CleanEnv(dir_.path());
  balancer.stdinNull = true;
  Child lb(balancer);

  for (auto& f : fleet) ASSERT_TRUE(f->WaitForErr("Start successfully.")) << f->err();
  for (int port : web) ASSERT_TRUE(WaitListening(port)) << backend.err() << slurp(dir_ / "nginx-error.log");
  for (int port : {front, frontV1}) ASSERT_TRUE(WaitListening(port)) << lb.err();

  std::vector<Visit> visits;
  visits.push_back(visit("127.0.0.2", front));
  ASSERT_TRUE(visits[0].answered && visits[0].session) << lb.err() << slurp(dir_ / "nginx-error.log");
  // Round robin: the next ones meet the other instances, and resume there.
  for (const char* source : {"::1", "127.0.0.3", "::1"}) {
    visits.push_back(visit(source, front, visits[0].session.get()));
    EXPECT_TRUE(visits.back().answered) << source;
    EXPECT_TRUE(visits.back().reused) << source << ": a session of the fleet did not resume";
  }
  visits.push_back(visit("127.0.0.4", frontV1));
  EXPECT_TRUE(visits.back().answered);

  // nginx's line of each visit: which instance's port it came in on, with
  // the client's own address and port.
  std::map<std::string, std::string> servedBy;
  for (int i = 0; i < 500 && servedBy.size() < visits.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::istringstream lines(slurp(dir_ / "access.log"));
    for (std::string port, addr, sourcePort; lines >> port >> addr >> sourcePort;)
      servedBy[addr + " " + sourcePort] = port;
  }
  std::set<std::string> instances;
  for (const Visit& v : visits) {
    auto line = servedBy.find(v.source + " " + v.port);
    ASSERT_NE(line, servedBy.end()) << v.source << " " << v.port << "\n" << slurp(dir_ / "access.log");
    instances.insert(line->second);
  }
  EXPECT_EQ(instances.size(), 3u) << slurp(dir_ / "access.log");
  const std::string issuer = servedBy[visits[0].source + " " + visits[0].port];
  EXPECT_NE(servedBy[visits[1].source + " " + visits[1].port], issuer)
      << "resumed on the instance that issued";
  EXPECT_EQ(servedBy[visits.back().source + " " + visits.back().port], std::to_string(web[0]));
}

}  // namespace
}  // namespace ferrulink::test

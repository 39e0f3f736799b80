// The client's handshake before the dial (handshake-first): the backend is
// offered the protocol and sent the name the client gave, a PROXY header
// carries the client's TLS facts, and a client that fails its handshake
// never reaches the backend.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tls_test_pki.hpp"
#include "support/tunnel_net.hpp"

namespace ferrulink::test {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// nginx as a TLS backend offering h2 and http/1.1; its answer names the
// protocol, the ALPN protocol and the server name it saw.
class Nginx {
 public:
  Nginx(const TempDir& dir, const Pki& pki) : port_(FreePort()) {
    const std::string& d = dir.path();
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n";
    conf += "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += "  "s + temp + "_temp_path " + d + "/" + temp + ";\n";
    }
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl http2;\n";
    conf += "    ssl_certificate " + pki.Path("server-chain.pem") + ";\n";
    conf += "    ssl_certificate_key " + pki.Path("server.key") + ";\n";
    conf += "    location / { return 200 \"protocol=$server_protocol alpn=$ssl_alpn_protocol";
    conf += " sni=$ssl_server_name\\n\"; }\n  }\n}\n";
    Command c;
    c.argv = {"nginx", "-p", d, "-c", dir.Write("nginx.conf", conf), "-e", d + "/nginx.log"};
    c.env = CleanEnv(d);
    c.stdinNull = true;
    child_ = std::make_unique<Child>(c);
    up_ = WaitListening(port_);
  }
  int port() const { return port_; }
  bool up() const { return up_; }
  Child& child() { return *child_; }

 private:
  int port_;
  std::unique_ptr<Child> child_;
  bool up_ = false;
};

std::string localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return std::to_string(ntohs(a.sin_port));
}

// The lines of a connection log once it holds n of them, or what it holds
// after 10 seconds.
std::vector<std::string> waitForLines(const std::string& path, size_t n) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200 && lines.size() < n; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    lines.clear();
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  return lines;
}

// The value of key=value in a log line (unquoted values only).
std::string field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

class HandshakeFirst : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Shell("cd " + Pki::Get().Path("") +
          " && cat server.pem int.pem > server-chain.pem && cat client.pem int.pem > client-chain.pem");
  }
  void start(const json& tunnels, const std::vector<int>& ports, json top = json::object()) {
    child_ = std::make_unique<Child>(ForegroundCommand(dir_, ConfigOf(tunnels, std::move(top))));
    ASSERT_TRUE(child_->WaitForErr("Start successfully.")) << child_->err();
    for (int port : ports) ASSERT_TRUE(WaitListening(port)) << child_->err();
  }
  // A TLS listen side; first: with handshake-first.
  json listen(int port, bool first, json extra = json::object()) const {
    json s = Side(
        port, {{"certs",
                json::array({{{"cert", pki.Path("server-chain.pem")}, {"key", pki.Path("server.key")}}})}});
    if (first) s["handshake-first"] = true;
    s.update(extra);
    return s;
  }
  // A TLS client that does not check the server, with the test client's
  // certificate when cert is set.
  SslCtxPtr client(bool cert) const {
    SslCtxPtr ctx = TestTlsContext(false);
    if (cert) UseCert(ctx.get(), pki.Path("client-chain.pem"), pki.Path("client.key"));
    return ctx;
  }
  End connect(int port, SSL_CTX* ctx, const std::string& sni = "", const std::string& alpn = "") const {
    End e;
    e.fd = Dial(port);
    e.ssl.reset(SSL_new(ctx));
    SSL_set_fd(e.ssl.get(), e.fd.get());
    if (!sni.empty()) SSL_set_tlsext_host_name(e.ssl.get(), sni.c_str());
    std::string wire = alpn.empty() ? "" : static_cast<char>(alpn.size()) + alpn;
    if (!wire.empty()) {
      SSL_set_alpn_protos(e.ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned int>(wire.size()));
    }
    if (SSL_connect(e.ssl.get()) != 1) e.ssl.reset();
    ERR_clear_error();
    return e;
  }

  const Pki& pki = Pki::Get();
  TempDir dir_;
  std::unique_ptr<Child> child_;
};

// curl through one tunnel to nginx: each client gets the protocol it
// agreed with the tunnel, and the backend the name it sent, unless the
// connect side names its own.
TEST_F(HandshakeFirst, EachClientGetsItsOwnProtocol) {
  TempDir web;
  Nginx nginx(web, pki);
  ASSERT_TRUE(nginx.up()) << nginx.child().err();
  const int both = FreePort(), named = FreePort(), narrow = FreePort();
  const json offer = {{"custom", "nextprotos: h2, http/1.1"}};
  auto backend = [&](json extra) {
    json s = Side(nginx.port(), {{"tls", true}, {"ca", {pki.Path("root.pem")}}});
    s.update(extra);
    return s;
  };
  start({TunnelOf(listen(both, true, offer), backend(offer)),
         TunnelOf(listen(named, true, offer),
                  backend({{"server-name", "localhost"}, {"custom", "nextprotos: h2, http/1.1"}})),
         TunnelOf(listen(narrow, true, offer), backend({{"custom", "nextprotos: http/1.1"}}))},
        {both, named, narrow});
  struct Case {
    int port;
    std::string host, flag, want, version;
  };
  const Case cases[] = {
      {both, "alpha.test", "--http1.1", "protocol=HTTP/1.1 alpn=http/1.1 sni=alpha.test", "1.1"},
      {both, "alpha.test", "--http2", "protocol=HTTP/2.0 alpn=h2 sni=alpha.test", "2"},
      // No protocol agreed, none offered; no name sent, and an address is none.
      {both, "127.0.0.1", "--no-alpn", "protocol=HTTP/1.1 alpn= sni=", "1.1"},
      {named, "alpha.test", "--http2", "protocol=HTTP/2.0 alpn=h2 sni=localhost", "2"},
      {narrow, "alpha.test", "--http1.1", "protocol=HTTP/1.1 alpn=http/1.1 sni=alpha.test", "1.1"},
  };
  for (const Case& c : cases) {
    const std::string at = c.host + ":" + std::to_string(c.port);
    Outcome o = RunTool({"curl", "-sS", "-k", "--max-time", "10", "-w", "%{http_version}", c.flag,
                         "--resolve", at + ":127.0.0.1", "https://" + at + "/"});
    EXPECT_EQ(o.out, c.want + "\n" + c.version) << at << " " << c.flag << "\n" << o.err << child_->err();
  }
  // A protocol that the connect side's own list leaves out is not offered:
  // the dial fails.
  const std::string at = "127.0.0.1:" + std::to_string(narrow);
  Outcome o = RunTool({"curl", "-sS", "-k", "--max-time", "10", "--http2", "https://" + at + "/"});
  EXPECT_NE(o.exitCode, 0) << o.out;
  EXPECT_TRUE(child_->WaitForErr("Failed to dial to backend server: " + Label(narrow, nginx.port()) + "."))
      << child_->err();
  EXPECT_NE(child_->err().find("tls: the client's protocol \"h2\" is not in the connect side's nextprotos"),
            std::string::npos)
      << child_->err();
}

// A client refused in its handshake, or gone within it, never makes a
// backend connection, and ends silently: the first connection the backend
// sees is the next good client's. One that left is logged as a client that
// left a dial is, not as a failed handshake. Without the key the dial
// comes first.
TEST_F(HandshakeFirst, RefusedClientsNeverReachTheBackend) {
  int first = 0, dialled = 0;
  Fd backend = ListenLoopback(first), plain = ListenLoopback(dialled);
  const int l1 = FreePort(), l0 = FreePort();
  const json required = {{"client-auth", "required"}, {"ca", {pki.Path("root.pem")}}};
  const std::string log = dir_ / "connections.log";
  start({TunnelOf(listen(l1, true, required), Side(first)),
         TunnelOf(listen(l0, false, required), Side(dialled))},
        {l1, l0}, {{"connection-log", log}});
  SslCtxPtr anonymous = client(false), trusted = client(true);
  SslCtxPtr serverCtx = ServerWith(pki.Path("server-chain.pem"), pki.Path("server.key"));
  const std::string hello = MakeFlights(serverCtx.get()).clientHello;
  struct Case {
    const char* name;
    std::string bytes;  // sent raw; empty: a TLS client without a certificate
    bool waits;         // for the program to end the connection
    std::string end;    // in its log line
  };
  const Case cases[] = {
      {"no client certificate", "", true, "handshake"},
      {"not TLS", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, "handshake"},
      {"closed within its ClientHello", hello.substr(0, hello.size() / 2), false, "client"},
  };
  std::map<std::string, std::string> ends;  // by the client's address
  for (const Case& c : cases) {
    if (c.bytes.empty()) {
      End e = connect(l1, anonymous.get());
      ASSERT_TRUE(e.ssl) << c.name;  // under TLS 1.3 the refusal comes after the client's Finished
      ends["127.0.0.1:" + localPort(e.fd.get())] = c.end;
      EXPECT_TRUE(e.Ends()) << c.name;
      continue;
    }
    Fd raw = Dial(l1);
    ASSERT_TRUE(raw) << c.name;
    ends["127.0.0.1:" + localPort(raw.get())] = c.end;
    ASSERT_TRUE(SendAll(raw.get(), c.bytes)) << c.name;
    bool eof = false;
    if (c.waits) ReadToEnd(raw.get(), &eof);
    EXPECT_EQ(eof, c.waits) << c.name;
  }
  End good = connect(l1, trusted.get());
  ASSERT_TRUE(good.ssl);
  ASSERT_TRUE(good.Send("hello"));
  Fd conn = AcceptWithin(backend.get());
  ASSERT_TRUE(conn);
  EXPECT_EQ(ReadUpTo(conn.get(), 5), "hello");
  child_->WaitForErr("\x01", 200ms);  // collects what was written
  const std::string started = "Start successfully.";
  const std::string& err = child_->err();
  EXPECT_EQ(err.find_first_not_of("\n", err.find(started) + started.size()), std::string::npos) << err;
  std::vector<std::string> lines = waitForLines(log, ends.size());
  ASSERT_EQ(lines.size(), ends.size());
  for (const std::string& line : lines) {
    std::string client = field(line, "client");
    ASSERT_TRUE(ends.count(client)) << line;
    EXPECT_EQ(field(line, "end"), ends[client]) << line;
  }

  End refused = connect(l0, anonymous.get());
  EXPECT_TRUE(AcceptWithin(plain.get())) << "without the key the backend is dialled before the handshake";
}

// What a backend reads of a PROXY version 2 header: its TLVs by type, the
// SSL TLV's client bits, verify field and sub-TLVs, then n bytes of data.
struct Header {
  bool whole = false;
  std::map<int, std::string> tlvs, ssl;
  int client = -1;
  uint32_t verify = 0;
  std::string data;
};

std::map<int, std::string> tlvsOf(const std::string& s, size_t at) {
  std::map<int, std::string> out;
  while (at + 3 <= s.size()) {
    size_t len = static_cast<size_t>(static_cast<unsigned char>(s[at + 1]) << 8 |
                                     static_cast<unsigned char>(s[at + 2]));
    out[static_cast<unsigned char>(s[at])] = s.substr(at + 3, len);
    at += 3 + len;
  }
  return out;
}

Header readHeader(int listener, size_t n) {
  Header h;
  Fd conn = AcceptWithin(listener);
  if (!conn) return h;
  std::string head = ReadUpTo(conn.get(), 16);
  if (head.size() != 16 || head.compare(0, 12, "\r\n\r\n\0\r\nQUIT\n"s) != 0) return h;
  size_t len =
      static_cast<size_t>(static_cast<unsigned char>(head[14]) << 8 | static_cast<unsigned char>(head[15]));
  std::string body = ReadUpTo(conn.get(), len);
  const size_t addresses = head[13] == 0x11 ? 12 : head[13] == 0x21 ? 36 : 0;
  if (body.size() != len || len < addresses) return h;
  h.whole = true;
  h.tlvs = tlvsOf(body, addresses);
  if (auto ssl = h.tlvs.find(0x20); ssl != h.tlvs.end() && ssl->second.size() >= 5) {
    const std::string& v = ssl->second;
    h.client = static_cast<unsigned char>(v[0]);
    for (int i = 1; i <= 4; ++i) h.verify = h.verify << 8 | static_cast<unsigned char>(v[i]);
    h.ssl = tlvsOf(v, 5);
  }
  h.data = ReadUpTo(conn.get(), n);
  return h;
}

// With handshake-first the header carries the listen side's TLS facts:
// ALPN, the client's server name, TLS version and cipher, and whether a
// client certificate came and verified (one taken unchecked did not).
// Without the key, addresses only.
TEST_F(HandshakeFirst, ProxyHeaderCarriesTheClientsTls) {
  int pOptional = 0, pAny = 0, pKeyless = 0;
  Fd optional = ListenLoopback(pOptional), any = ListenLoopback(pAny), keyless = ListenLoopback(pKeyless);
  const int lOptional = FreePort(), lAny = FreePort(), lKeyless = FreePort();
  auto tls = [&](const char* policy) {
    return json{
        {"client-auth", policy}, {"ca", {pki.Path("root.pem")}}, {"custom", "nextprotos: h2, http/1.1"}};
  };
  const json v2 = {{"proxy-protocol", "v2"}};
  start({TunnelOf(listen(lOptional, true, tls("optional")), Side(pOptional, v2)),
         TunnelOf(listen(lAny, true, tls("any")), Side(pAny, v2)),
         TunnelOf(listen(lKeyless, false, tls("optional")), Side(pKeyless, v2))},
        {lOptional, lAny, lKeyless});
  SslCtxPtr anonymous = client(false), trusted = client(true), stranger = TestTlsContext(false);
  UseCert(stranger.get(), pki.Path("stranger.pem"), pki.Path("stranger.key"));
  struct Case {
    const char* name;
    int port;
    int backend;
    SSL_CTX* ctx;
    std::string sni, alpn;
    int client;  // the SSL TLV's client bits; -1: no TLVs at all
    bool verified;
  };
  const Case cases[] = {
      {"verified certificate", lOptional, optional.get(), trusted.get(), "alpha.test", "h2", 0x03, true},
      {"no certificate", lOptional, optional.get(), anonymous.get(), "", "", 0x01, false},
      {"certificate taken unchecked", lAny, any.get(), stranger.get(), "beta.test", "http/1.1", 0x03, false},
      {"without the key", lKeyless, keyless.get(), trusted.get(), "alpha.test", "h2", -1, false},
  };
  for (const Case& c : cases) {
    End e = connect(c.port, c.ctx, c.sni, c.alpn);
    ASSERT_TRUE(e.ssl) << c.name;
    ASSERT_TRUE(e.Send("ping")) << c.name;
    Header h = readHeader(c.backend, 4);
    ASSERT_TRUE(h.whole) << c.name;
    EXPECT_EQ(h.data, "ping") << c.name;
    EXPECT_EQ(h.client, c.client) << c.name;
    if (c.client < 0) {
      EXPECT_TRUE(h.tlvs.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(h.tlvs[0x01], c.alpn) << c.name;
    EXPECT_EQ(h.tlvs[0x02], c.sni) << c.name;
    EXPECT_EQ(h.verify == 0, c.verified) << c.name;
    EXPECT_EQ(h.ssl[0x21], SSL_get_version(e.ssl.get())) << c.name;
    EXPECT_EQ(h.ssl[0x23], SSL_get_cipher_name(e.ssl.get())) << c.name;
  }
}

}  // namespace
}  // namespace ferrulink::test

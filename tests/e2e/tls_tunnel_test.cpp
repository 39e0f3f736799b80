// TLS tunnels end to end: the built program between OpenSSL peers on
// loopback (in-process clients and backends, and the openssl command).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tls_test_pki.hpp"

namespace ferrulink::test {
namespace {

using nlohmann::json;

// ---- loopback sockets with bounded waits ----

void boundWaits(int fd) {
  // Ten seconds each way: a read or write that stalls longer fails instead of blocking, so a
  // tunnel that hangs turns into a failed expectation and not into a test that never ends.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Returns a connected descriptor that the caller must close, or -1 when nothing listens on the
// port or the connection fails; the failed socket is already closed then.
int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Set before connect, because on Linux the send timeout bounds connect as well.
  boundWaits(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

SslCtxPtr newCtx(bool server) {
  return SslCtxPtr(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
}

// What a backend saw of its last TLS client.
struct Seen {
  // The strings stay empty when the client sent no server name, agreed on no protocol or showed no
  // certificate. A plain backend leaves the whole struct at its defaults.
  std::string sni, alpn, clientCn;
  int version = 0;
};

// An echo backend on a loopback port, plain or TLS. With a greeting it
// waits for one byte from its client and answers with that many bytes in
// one write before echoing.
class Backend {
 public:
  // The context is borrowed: it must be fully set up before and outlive the backend, so tests
  // declare it first. The socket is bound and listening before the constructor returns, which
  // makes port() usable at once; a client that comes before the first accept waits in the backlog.
  explicit Backend(SSL_CTX* tls = nullptr, size_t greeting = 0) : tls_(tls), greeting_(greeting) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one; getsockname below reads back
    // which.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 512);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor body, when every member exists: serve() and the handlers use m_,
    // conns_ and seen_, which are declared after acceptor_.
    acceptor_ = std::thread([this] { serve(); });
  }
  ~Backend() {
    // The order matters. Once the acceptor is joined, nothing adds to conns_ any more, so the loop
    // can walk it without the lock. A handler ends when its peer closes or stays silent for ten
    // seconds, so a connection left open can delay this by that long.
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : conns_) t.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  // Hands out a copy made under the lock, since a handler thread may be storing the result of
  // another handshake at the same moment.
  Seen seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll keeps accept from blocking for good: with no client the loop comes back to
      // stop_ about every 50 ms, which is how the destructor gets its thread back.
      if (poll(&p, 1, 50) != 1) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      boundWaits(c);
      std::lock_guard lock(m_);
      conns_.emplace_back([this, c] { handle(c); });
    }
  }
  // Runs on a thread of its own and owns fd, so each way out closes it. The steps are handshake,
  // note for seen(), optional greeting, then echo until the client ends or a call fails.
  void handle(int fd) {
    SslPtr ssl;
    if (tls_) {
      ssl.reset(SSL_new(tls_));
      SSL_set_fd(ssl.get(), fd);
      // Some tests want this to fail: a program that rejects the backend's certificate breaks off
      // here. The backend then drops the connection, leaves seen_ as it was and goes on accepting
      // others.
      if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        close(fd);
        return;
      }
      Seen s;
      if (const char* n = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) s.sni = n;
      const unsigned char* proto = nullptr;
      unsigned int plen = 0;
      SSL_get0_alpn_selected(ssl.get(), &proto, &plen);
      s.alpn.assign(reinterpret_cast<const char*>(proto), plen);
      s.version = SSL_version(ssl.get());
      // The get0 call lends the certificate without a reference to free. The name buffer starts
      // empty, so a subject without a common name gives an empty string.
      if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
        char cn[64] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        s.clientCn = cn;
      }
      // Stored before any byte is echoed: a test that has its echo back can read the facts of its
      // own connection from seen(). The lock ends with this block and is not held during the echo.
      std::lock_guard lock(m_);
      seen_ = s;
    }
    // Gives plain and TLS connections one meaning: a positive count is data; zero or less is the
    // end of the stream, an error or a wait that ran out.
    auto rd = [&](char* b, size_t n) -> long {
      return ssl ? SSL_read(ssl.get(), b, static_cast<int>(n)) : read(fd, b, n);
    };
    // Goes on after a short write until all n bytes are out; false means that the connection is of
    // no more use.
    auto wr = [&](const char* b, size_t n) -> bool {
      while (n > 0) {
        long w = ssl ? SSL_write(ssl.get(), b, static_cast<int>(n)) : write(fd, b, n);
        if (w <= 0) return false;
        b += w;
        n -= static_cast<size_t>(w);
      }
      return true;
    };
    char buf[16384];
    if (greeting_ > 0) {
      std::string hello(greeting_, 'g');
      // The byte that sets off the greeting is swallowed, not echoed, so a client that sends one
      // byte gets exactly greeting_ bytes back.
      if (rd(buf, 1) != 1 || !wr(hello.data(), hello.size())) {
        close(fd);
        return;
      }
    }
    for (long n; (n = rd(buf, sizeof buf)) > 0;) {
      if (!wr(buf, static_cast<size_t>(n))) break;
    }
    // Sends close_notify before the socket closes, so the peer sees an orderly end and not a
    // cut-off stream.
    if (ssl) SSL_shutdown(ssl.get());
    ERR_clear_error();
    close(fd);
  }

  SSL_CTX* tls_;
  size_t greeting_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> conns_;
  // Guarded by m_. With several TLS clients at once the last finished handshake wins, so a test
  // that reads it should talk to the backend one connection at a time.
  Seen seen_;
};

// ---- clients ----

struct Talk {
  bool connected = false;  // TCP (and TLS handshake, for a TLS client)
  std::string got;         // what came back before the end or a failure
  int version = 0;
  std::string alpn;
  std::vector<size_t> records;  // lengths of the application records received
  bool reused = false;
  std::shared_ptr<SSL_SESSION> session;  // to resume with
};

// Sends text and reads until as many bytes came back (or more were asked
// for by expect), the stream ended, or a failure.
Talk talk(int port, SSL_CTX* tls, const std::string& text, size_t expect = 0, SSL_SESSION* resume = nullptr) {
  // An expect of 0 stands for the length of text, which suits the echo backend; a test with a
  // greeting passes the size it waits for. On an early failure the result keeps its defaults, with
  // connected false.
  Talk t;
  int fd = dialLoopback(port);
  if (fd < 0) return t;
  SslPtr ssl;
  if (tls) {
    ssl.reset(SSL_new(tls));
    // OpenSSL does not take over a descriptor given this way, so the return paths below close fd
    // themselves.
    SSL_set_fd(ssl.get(), fd);
    if (resume) SSL_set_session(ssl.get(), resume);
    // The callback below captures nothing, as a C function pointer requires, and gets its vector
    // through this argument. t is declared before ssl and so outlives it.
    SSL_set_msg_callback_arg(ssl.get(), &t.records);
    // Under TLS 1.3 every protected record says "application data" on
    // the outside; the inner content type tells data from handshake.
    SSL_set_msg_callback(
        ssl.get(), [](int write, int, int type, const void* buf, size_t len, SSL* s, void* arg) {
          auto* records = static_cast<std::vector<size_t>*>(arg);
          auto* h = static_cast<const unsigned char*>(buf);
          // Carries the length from the header call to the later call with the inner type. It is
          // per thread because ManyConnectionsAtOnce runs many talks in parallel, each wholly on
          // its own thread.
          static thread_local size_t pending = 0;
          if (write) return;
          if (type == SSL3_RT_HEADER && len == 5 && h[0] == SSL3_RT_APPLICATION_DATA) {
            // The last two header bytes are the length, high byte first: 0x40 0x11 gives 16384 +
            // 17 = 16401, a full TLS 1.3 record.
            pending = static_cast<size_t>(h[3] << 8 | h[4]);
            // Before TLS 1.3 the outer type is the real one and the record counts at once. Under
            // 1.3 it must wait for the inner type, or session tickets would be counted as data.
            if (SSL_version(s) != TLS1_3_VERSION) records->push_back(pending);
          } else if (type == SSL3_RT_INNER_CONTENT_TYPE && len == 1 && h[0] == SSL3_RT_APPLICATION_DATA) {
            records->push_back(pending);
          }
        });
    if (SSL_connect(ssl.get()) != 1) {
      ERR_clear_error();
      close(fd);
      return t;
    }
    t.version = SSL_version(ssl.get());
    const unsigned char* proto = nullptr;
    unsigned int plen = 0;
    SSL_get0_alpn_selected(ssl.get(), &proto, &plen);
    t.alpn.assign(reinterpret_cast<const char*>(proto), plen);
  }
  t.connected = true;
  if (expect == 0) expect = text.size();
  // The whole text goes out before the first read. A text larger than the buffers along the way
  // could leave both ends stuck writing until the timeouts; the longest here is 1000 + 199 * 37 =
  // 8363 bytes.
  long w = ssl ? SSL_write(ssl.get(), text.data(), static_cast<int>(text.size()))
               : write(fd, text.data(), text.size());
  if (w == static_cast<long>(text.size())) {
    char buf[16384];
    while (t.got.size() < expect) {
      long n = ssl ? SSL_read(ssl.get(), buf, sizeof buf) : read(fd, buf, sizeof buf);
      if (n <= 0) break;
      t.got.append(buf, static_cast<size_t>(n));
    }
  }
  if (ssl) {
    t.reused = SSL_session_reused(ssl.get()) == 1;
    // Shut down before ssl is freed, as OpenSSL treats the session of a connection dropped without
    // it as bad for resumption.
    SSL_shutdown(ssl.get());
    // Taken after the reads because TLS 1.3 tickets arrive after the handshake and are processed
    // while reading; a session fetched right after SSL_connect could not be resumed. The get1 call
    // adds a reference, which the deleter gives back.
    t.session.reset(SSL_get1_session(ssl.get()), SSL_SESSION_free);
  }
  ERR_clear_error();
  close(fd);
  return t;
}

// A TLS client that does not check the server, offering chain (leaf
// first) when given.
SslCtxPtr client(const std::string& chain = "", const std::string& key = "") {
  SslCtxPtr ctx = newCtx(false);
  if (!chain.empty()) UseCert(ctx.get(), chain, key);
  return ctx;
}

// ---- the program ----

json side(int port, json extra = json::object()) {
  // Keys in extra are added at the top level and replace address or port when they have the same
  // name.
  json s = {{"address", "127.0.0.1"}, {"port", port}};
  s.update(extra);
  return s;
}

json tunnel(json listen, json connect) { return {{"listen", listen}, {"connect", connect}}; }

// Runs the program in the foreground on the tunnels until the test ends.
// It reports its start before every tunnel listens: a test waits for the
// ports it uses.
class Program {
 public:
  // handoff: run as the background process does, on a configuration
  // that carries its PEM texts (nothing is loaded, nothing refused early).
  Program(const json& tunnels, const std::vector<int>& ports, bool handoff = false) {
    std::string config = dir_.Write("t.json", json{{"tunnels", tunnels}}.dump(2));
    Command c;
    c.argv = {ProgramPath(), handoff ? "--daemon" : "--foreground", "--mono", "--config", config};
    c.env = CleanEnv(dir_.path());
    c.stdinNull = true;
    child_ = std::make_unique<Child>(c);
    started_ = child_->WaitForErr("Start successfully.");
    // One limit for the whole list, not ten seconds for each port. When it passes, started_ turns
    // false, which ends the inner loop and skips the ports that are left.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int port : ports) {
      while (started_ && !Listening(port)) {
        if (std::chrono::steady_clock::now() > deadline) started_ = false;
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  bool started() const { return started_; }
  Child& child() { return *child_; }

 private:
  // Declared before child_ and so destroyed after it: the configuration and the home of the
  // environment stay in place for as long as the Child object exists.
  TempDir dir_;
  std::unique_ptr<Child> child_;
  bool started_ = false;
};

json certs(const std::string& cert, const std::string& key) {
  return json::array({{{"cert", cert}, {"key", key}}});
}

// The same with the texts in place, as the hand-off file has them.
json certTexts(const std::string& name, const std::string& certPem, const std::string& keyPem) {
  // The name still matters although the texts are in place: the program's messages use it, as the
  // test with broken.pem expects.
  return json::array({{{"cert", name}, {"key", name + ".key"}, {"cert_pem", certPem}, {"key_pem", keyPem}}});
}

class TlsTunnel : public testing::Test {
 protected:
  // Runs once, before the first test of the suite. Chains are written leaf first. forged.pem puts
  // the stranger's certificate in front of the client's, so it goes with the stranger's key, and
  // keyonly.pem holds a key and no certificate.
  static void SetUpTestSuite() {
    const Pki& pki = Pki::Get();
    Shell("cd " + pki.Path("") +
          " && cat server.pem int.pem > server-chain.pem && cat client.pem int.pem > client-chain.pem"
          " && cat stranger.pem client.pem > forged.pem && cat server.key > keyonly.pem");
  }
  const Pki& pki = Pki::Get();
  json serverCerts() const { return certs(pki.Path("server-chain.pem"), pki.Path("server.key")); }
};

// ---- listen side ----

TEST_F(TlsTunnel, ClientCertificatePolicies) {
  Backend echo;
  // Policies, ports and the rows of cases belong together by index, so a new policy needs its row
  // at the same place.
  const char* policies[] = {"no", "request", "any", "optional", "required"};
  json tunnels = json::array();
  std::vector<int> ports;
  for (const char* p : policies) {
    ports.push_back(FreePort());
    tunnels.push_back(tunnel(
        side(ports.back(), {{"certs", serverCerts()}, {"client-auth", p}, {"ca", {pki.Path("root.pem")}}}),
        side(echo.port())));
  }
  Program program(tunnels, ports);
  ASSERT_TRUE(program.started()) << program.child().err();
  // The trusted client sends its intermediate along, because the tunnels are given only the root
  // to check against.
  SslCtxPtr none = client(), unknown = client(pki.Path("stranger.pem"), pki.Path("stranger.key")),
            trusted = client(pki.Path("client-chain.pem"), pki.Path("client.key"));
  // Read by row: "any" wants a certificate but accepts an unknown one (false, true, true), while
  // "optional" lets a client come without one but refuses one that does not verify (true, false,
  // true).
  struct Case {
    bool none, unknown, trusted;  // the echo comes back
  } cases[] = {
      {true, true, true}, {true, true, true}, {false, true, true}, {true, false, true}, {false, false, true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (auto [ctx, expected, who] : {std::tuple{none.get(), cases[i].none, "none"},
                                      std::tuple{unknown.get(), cases[i].unknown, "unknown"},
                                      std::tuple{trusted.get(), cases[i].trusted, "trusted"}}) {
      // Judged by the echo and not by connected: under TLS 1.3 the client's handshake is over
      // before the server has checked its certificate, so a refusal shows only as a read that
      // brings nothing.
      EXPECT_EQ(talk(ports[i], ctx, "ping").got == "ping", expected) << policies[i] << " / " << who;
    }
  }
  // A refused client is no news: nothing is printed for it.
  EXPECT_EQ(program.child().err().find("WARNING"), std::string::npos) << program.child().err();
}

// With "client-verify" set to "cert" the ca list names the accepted certificates. Under "request"
// the client's own certificate has to be in it; under "required" it is enough that the verified
// chain contains one.
TEST_F(TlsTunnel, ListenSidePinning) {
  Backend echo;
  int request = FreePort(), intermediate = FreePort();
  Program program(json::array({
                      tunnel(side(request, {{"certs", serverCerts()},
                                            {"client-auth", "request"},
                                            {"client-verify", "cert"},
                                            {"ca", {pki.Path("client.pem")}}}),
                             side(echo.port())),
                      tunnel(side(intermediate, {{"certs", serverCerts()},
                                                 {"client-auth", "required"},
                                                 {"client-verify", "cert"},
                                                 {"ca", {pki.Path("int.pem")}}}),
                             side(echo.port())),
                  }),
                  {request, intermediate});
  ASSERT_TRUE(program.started()) << program.child().err();
  // In the forged row the pinned certificate is sent, but second, behind the stranger's. The
  // handshake proves possession of the first certificate's key only, so a match further back must
  // not let the client in.
  struct Case {
    const char* name;
    int port;
    std::string chain, key;
    bool ok;
  } cases[] = {
      {"pinned own certificate", request, pki.Path("client.pem"), pki.Path("client.key"), true},
      {"no certificate", request, "", "", false},
      {"a pinned certificate behind an own one", request, pki.Path("forged.pem"), pki.Path("stranger.key"),
       false},
      {"pinned intermediate of a verified chain", intermediate, pki.Path("client-chain.pem"),
       pki.Path("client.key"), true},
      {"unrelated client", intermediate, pki.Path("stranger.pem"), pki.Path("stranger.key"), false},
  };
  for (const Case& c : cases) {
    SslCtxPtr ctx = client(c.chain, c.key);
    EXPECT_EQ(talk(c.port, ctx.get(), "ping").got == "ping", c.ok) << c.name;
  }
}

TEST_F(TlsTunnel, VersionAndAlpnSeenByTheClient) {
  Backend echo;
  int port = FreePort();
  Program program(
      json::array({tunnel(
          side(port, {{"certs", serverCerts()}, {"custom", "maxversion: tls1.2; nextprotos: h2, http/1.1"}}),
          side(echo.port()))}),
      {port});
  ASSERT_TRUE(program.started()) << program.child().err();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The client offers http/1.1 first and the tunnel lists h2 first; h2 in the output shows that
  // the tunnel's order decides. The imap offer below shares nothing with the list and must fail
  // the handshake.
  Outcome o = RunTool({"openssl", "s_client", "-connect", address, "-alpn", "http/1.1,h2"});
  EXPECT_NE(o.out.find("Protocol  : TLSv1.2"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("ALPN protocol: h2"), std::string::npos) << o.out;
  Outcome none = RunTool({"openssl", "s_client", "-connect", address, "-alpn", "imap"});
  EXPECT_NE(none.err.find("no application protocol"), std::string::npos) << none.err;
  // The backend merely echoes and speaks no HTTP, so the request itself cannot succeed. Only the
  // handshake lines of the verbose output are checked, and the time limit ends the wait.
  Outcome curl = RunTool({"curl", "-sv", "-k", "--max-time", "5", "https://" + address + "/"});
  EXPECT_NE(curl.err.find("ALPN: server accepted h2"), std::string::npos) << curl.err;
  EXPECT_NE(curl.err.find("TLSv1.2"), std::string::npos) << curl.err;
}

TEST_F(TlsTunnel, SessionTicketsOnAndOff) {
  Backend echo;
  int on = FreePort(), off = FreePort();
  Program program(
      json::array({
          tunnel(side(on, {{"certs", serverCerts()}}), side(echo.port())),
          tunnel(side(off, {{"certs", serverCerts()}, {"custom", "sessionticketsdisabled: true"}}),
                 side(echo.port())),
      }),
      {on, off});
  ASSERT_TRUE(program.started()) << program.child().err();
  SslCtxPtr ctx = client();
  for (auto [port, reused] : {std::pair{on, true}, std::pair{off, false}}) {
    Talk first = talk(port, ctx.get(), "ping");
    // An assertion and not just an expectation: reading the echo is also what lets the client take
    // in the ticket that the second connection offers.
    ASSERT_EQ(first.got, "ping");
    Talk second = talk(port, ctx.get(), "ping", 0, first.session.get());
    EXPECT_EQ(second.got, "ping");
    EXPECT_EQ(second.reused, reused) << (reused ? "tickets on" : "tickets off");
  }
}

TEST_F(TlsTunnel, RecordSizesAtTheStart) {
  // The greeting is large and written at once so that the program has plenty to send from the
  // start; otherwise a small first record could simply mean that little data was there.
  Backend greeter(nullptr, 64 * 1024);
  int dynamic = FreePort(), full = FreePort();
  Program program(
      json::array({
          tunnel(side(dynamic, {{"certs", serverCerts()}}), side(greeter.port())),
          tunnel(side(full, {{"certs", serverCerts()}, {"custom", "dynamicrecordsizingdisabled: true"}}),
                 side(greeter.port())),
      }),
      {dynamic, full});
  ASSERT_TRUE(program.started()) << program.child().err();
  SslCtxPtr ctx = client();
  // TLS 1.3 adds the inner content type and a 16-byte tag to each record.
  const size_t overhead = 17;
  Talk d = talk(dynamic, ctx.get(), "x", 64 * 1024);
  ASSERT_EQ(d.got.size(), 64u * 1024) << "dynamic";
  ASSERT_FALSE(d.records.empty());
  // The limit on the wire is 1369 + 17 = 1386 bytes. Full records would carry the 65536 bytes in
  // four, so more than eight shows that the small size lasts beyond the first record.
  EXPECT_LE(d.records.front(), 1369 + overhead);
  EXPECT_GT(d.records.size(), 8u);
  Talk f = talk(full, ctx.get(), "x", 64 * 1024);
  ASSERT_EQ(f.got.size(), 64u * 1024) << "full";
  ASSERT_FALSE(f.records.empty());
  EXPECT_EQ(f.records.front(), 16384 + overhead);
}

TEST_F(TlsTunnel, ManyConnectionsAtOnce) {
  Backend echo;
  int port = FreePort();
  Program program(json::array({tunnel(side(port, {{"certs", serverCerts()}}), side(echo.port()))}), {port});
  ASSERT_TRUE(program.started()) << program.child().err();
  SslCtxPtr ctx = client();
  constexpr int kClients = 200;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // Length and letter together are unique to each client: 0 and 26 both send 'a', but 1000 and
      // 1962 bytes of it. Data that strays into another connection therefore fails the comparison.
      std::string text(1000 + static_cast<size_t>(i) * 37, static_cast<char>('a' + i % 26));
      if (talk(port, ctx.get(), text).got == text) ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, kClients);
}

TEST_F(TlsTunnel, ListenerWithoutAnyLoadedCertificateDoesNotStart) {
  Backend echo;
  int broken = FreePort(), good = FreePort();
  // Waits for the good port only, as the broken listener is expected never to open. Its
  // certificate text is really a key, and the hand-off mode lets that reach the tunnel instead of
  // being refused early.
  Program program(
      json::array({
          tunnel(side(broken, {{"certs", certTexts("broken.pem", pki.Key("server"), pki.Key("server"))}}),
                 side(echo.port())),
          tunnel(side(good, {{"certs", certTexts("server.pem", pki.Chain("server"), pki.Key("server"))}}),
                 side(echo.port())),
      }),
      {good}, true);
  ASSERT_TRUE(program.child().WaitForErr("Failed to start tunnel: " + Label(broken, echo.port()) + "."))
      << program.child().err();
  EXPECT_NE(program.child().err().find("Failed to load server certificate: broken.pem."), std::string::npos)
      << program.child().err();
  SslCtxPtr ctx = client();
  // One tunnel that fails to start must not take the others with it.
  EXPECT_EQ(talk(good, ctx.get(), "ping").got, "ping");
}

// ---- connect side ----

TEST_F(TlsTunnel, BackendVerification) {
  // Declared before the backends, which only borrow them and use them on their threads until they
  // are destroyed.
  SslCtxPtr chainCtx = newCtx(true), selfCtx = newCtx(true);
  UseCert(chainCtx.get(), pki.Path("server-chain.pem"), pki.Path("server.key"));
  UseCert(selfCtx.get(), pki.Path("self.pem"), pki.Path("self.key"));
  Backend served(chainCtx.get()), self(selfCtx.get());
  // A CA file as the hand-off file carries it: its name and its text.
  auto ca = [&](const std::string& stem, json more = json::object()) {
    json j = {{"ca", {stem + ".pem"}},
              {"ca_pem", json::array({{{"cert", stem + ".pem"}, {"cert_pem", pki.Pem(stem)}}})}};
    j.update(more);
    return j;
  };
  // Each case gets a tunnel of its own, while the two backends are shared by reference. The
  // connect part is laid over a side that already has TLS switched on.
  struct Case {
    const char* name;
    json connect;
    const Backend& backend;
    std::string error;  // the error line of the dial warning, empty when it works
    std::string sni;
  } cases[] = {
      {"by name", ca("root", {{"server-name", "localhost"}}), served, "", "localhost"},
      {"by IP address", ca("root"), served, "", ""},
      {"a name the certificate lacks", ca("root", {{"server-name", "example.com"}}), served,
       "hostname mismatch", "example.com"},
      {"skip", {{"server-verify", "skip"}}, served, "", ""},
      {"a pool that trusts nothing",
       {{"ca", {"keyonly.pem"}},
        {"ca_pem", json::array({{{"cert", "keyonly.pem"}, {"cert_pem", pki.Key("server")}}})}},
       served,
       "unable to get local issuer certificate",
       ""},
      {"pinned backend", ca("self", {{"server-verify", "cert"}}), self, "", ""},
      {"pinned, backend not among the texts", ca("root", {{"server-verify", "cert"}}), served,
       "Failed to verify server certificate", ""},
  };
  json tunnels = json::array();
  std::vector<int> ports;
  for (const Case& c : cases) {
    ports.push_back(FreePort());
    json connect = side(c.backend.port(), {{"tls", true}});
    connect.update(c.connect);
    tunnels.push_back(tunnel(side(ports.back()), connect));
  }
  Program program(tunnels, ports, true);
  ASSERT_TRUE(program.started()) << program.child().err();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The client speaks plain TCP: a backend that fails verification reaches it only as a
    // connection that ends without data, and the reason has to be read from the program's output.
    Talk t = talk(ports[i], nullptr, "ping");
    if (c.error.empty()) {
      EXPECT_EQ(t.got, "ping") << c.name << "\n" << program.child().err();
      // seen() locks a mutex and so is not const, hence the cast. The cases run one after another,
      // so the name belongs to this case; it is empty for the IP address, for which no server name
      // is sent.
      EXPECT_EQ(const_cast<Backend&>(c.backend).seen().sni, c.sni) << c.name;
    } else {
      EXPECT_EQ(t.got, "") << c.name;
      std::string warning = "Failed to dial to backend server: " + Label(ports[i], c.backend.port()) + ".";
      ASSERT_TRUE(program.child().WaitForErr(warning)) << c.name << "\n" << program.child().err();
      std::string err = program.child().err();
      // The label holds both ports, which makes the warning unique to this case. The text is cut
      // from its end to the next WARNING, so that the error of another case cannot satisfy the
      // check.
      std::string line = err.substr(err.find(warning) + warning.size());
      line = line.substr(0, line.find("WARNING"));
      EXPECT_NE(line.find(c.error), std::string::npos) << c.name << "\n" << err;
    }
  }
  EXPECT_NE(program.child().err().find("Falied to load CA certificate file: keyonly.pem."),
            std::string::npos);
}

// The handshake is part of the dial and shares its time limit: a backend
// that takes the connection and never answers fails the dial with it.
TEST_F(TlsTunnel, SilentBackendHandshakeRunsOutOfTime) {
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 8), 0);  // connections wait in the backlog, unanswered
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  int backendPort = ntohs(a.sin_port), port = FreePort();
  Program program(json::array({tunnel(side(port), side(backendPort, {{"tls", true}, {"timeout", 1}}))}),
                  {port});
  ASSERT_TRUE(program.started()) << program.child().err();
  Talk t = talk(port, nullptr, "ping");
  EXPECT_EQ(t.got, "");
  EXPECT_TRUE(
      program.child().WaitForErr("Failed to dial to backend server: " + Label(port, backendPort) + "."))
      << program.child().err();
  EXPECT_TRUE(program.child().WaitForErr("i/o timeout")) << program.child().err();
  // Closed only after the checks: doing so earlier would reset the waiting connection and fail the
  // dial for another reason than the timeout.
  close(silent);
}

TEST_F(TlsTunnel, BackendSeesVersionAlpnAndClientCertificate) {
  SslCtxPtr ctx = newCtx(true);
  UseCert(ctx.get(), pki.Path("server-chain.pem"), pki.Path("server.key"));
  // SSL_VERIFY_PEER is what makes a server ask for a certificate at all; the callback then accepts
  // whatever comes, so that the test can look at the choice in seen().
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // Tells the program which issuer the backend wants. Of its two certificates the stranger's is
  // listed first, so getting "client" shows a choice by issuer and not by position. The context
  // takes over the loaded list.
  SSL_CTX_set_client_CA_list(ctx.get(), SSL_load_client_CA_file(pki.Path("int.pem").c_str()));
  SSL_CTX_set_alpn_select_cb(
      ctx.get(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int,
         void*) {
        *out = in + 1;
        *outlen = in[0];
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  Backend backend(ctx.get());
  int port = FreePort();
  json connect = side(
      backend.port(),
      {{"tls", true},
       {"server-verify", "skip"},
       {"custom", "maxversion: tls1.2; nextprotos: imap, h2"},
       {"certs", json::array({{{"cert", pki.Path("stranger.pem")}, {"key", pki.Path("stranger.key")}},
                              {{"cert", pki.Path("client-chain.pem")}, {"key", pki.Path("client.key")}}})}});
  Program program(json::array({tunnel(side(port), connect)}), {port});
  ASSERT_TRUE(program.started()) << program.child().err();
  EXPECT_EQ(talk(port, nullptr, "ping").got, "ping") << program.child().err();
  Seen seen = backend.seen();
  // The backend's own context sets no upper version, so TLS 1.2 here comes from the tunnel's
  // setting.
  EXPECT_EQ(seen.version, TLS1_2_VERSION);
  EXPECT_EQ(seen.alpn, "imap");
  EXPECT_EQ(seen.clientCn, "client");
}

}  // namespace
}  // namespace ferrulink::test

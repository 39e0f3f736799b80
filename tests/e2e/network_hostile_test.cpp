// Hostile and broken peers on the network, end to end: clients that speak
// no TLS to a TLS listener, backends that break off the handshake, peers
// that reset in the middle of a transfer. Each case ends only its own
// connection: relays that were open before go on, new connections are
// served, and the program is left with the descriptors it had.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "support/foreground.hpp"
#include "support/peers.hpp"
#include "support/tls_test_pki.hpp"

namespace ferrulink::test {
namespace {

using nlohmann::json;

enum Kind { kPlain, kTlsListen, kTlsConnect, kKinds };
const char* const kKindNames[] = {"plain", "TLS listener", "TLS backend"};

// A relayed connection: the client's end and the backend's end of it.
struct Link {
  End client, backend;
};

// Three tunnels, each in front of a backend listener of the test's own:
// plain on both sides, a TLS listener, and a TLS dial to the backend
// (verified by name). One relay per tunnel stays open through every case.
class HostileNet : public ForegroundTest {
 protected:
  void SetUp() override {
    const Pki& pki = Pki::Get();
    chain_ = dir_.Write("server-chain.pem", pki.Chain("server"));
    serverCtx_ = ServerWith(chain_, pki.Path("server.key"));
    ASSERT_TRUE(serverCtx_);
    json tunnels = json::array();
    for (int k = 0; k < kKinds; ++k) {
      backend_[k] = ListenLoopback(backendPort_[k]);
      ASSERT_TRUE(backend_[k]);
      port_[k] = FreePort();
      json listen = Side(port_[k]), connect = Side(backendPort_[k]);
      if (k == kTlsListen)
        listen["certs"] = json::array({{{"cert", chain_}, {"key", pki.Path("server.key")}}});
      if (k == kTlsConnect)
        connect.update({{"tls", true}, {"ca", {pki.Path("root.pem")}}, {"server-name", "localhost"}});
      tunnels.push_back(TunnelOf(listen, connect));
    }
    StartProgram(ConfigOf(tunnels));
    if (HasFatalFailure()) return;
    for (int k = 0; k < kKinds; ++k) {
      open_[k] = Open(static_cast<Kind>(k));
      ASSERT_TRUE(Relays(open_[k])) << kKindNames[k] << "\n" << child_->err();
    }
    baseline_ = SettledFds(child_->pid(), 0, true);
  }

  // A new connection through a tunnel, with the backend's end accepted.
  Link Open(Kind k) {
    Link l;
    l.client.fd = Dial(port_[k]);
    if (k == kTlsListen && !Secure(l.client, client_.get(), false)) return {};
    l.backend.fd = AcceptWithin(backend_[k].get());
    if (k == kTlsConnect && !Secure(l.backend, serverCtx_.get(), true)) return {};
    return l;
  }

  // Bytes cross the relay both ways.
  bool Relays(Link& l) {
    const std::string up = "up " + std::to_string(++round_), down = "down " + std::to_string(round_);
    return l.client && l.backend && l.client.Send(up) && l.backend.Recv(up.size()) == up &&
           l.backend.Send(down) && l.client.Recv(down.size()) == down;
  }

  // Every open relay still relays, every tunnel takes a new connection,
  // and no connection of the cases is left open in the program. Sockets
  // are counted: a worker whose other relays go on keeps its spare pipes.
  void ExpectUnharmed() {
    for (int k = 0; k < kKinds; ++k) {
      EXPECT_TRUE(Relays(open_[k])) << "open relay, " << kKindNames[k];
      Link fresh = Open(static_cast<Kind>(k));
      EXPECT_TRUE(Relays(fresh)) << "new connection, " << kKindNames[k];
    }
    EXPECT_EQ(SettledFds(child_->pid(), baseline_, true), baseline_);
    EXPECT_TRUE(child_->Running());
  }

  std::string label(Kind k) const { return Label(port_[k], backendPort_[k]); }

  std::string chain_;
  SslCtxPtr serverCtx_, client_ = TrustingClient();
  Fd backend_[kKinds];
  int backendPort_[kKinds] = {}, port_[kKinds] = {};
  Link open_[kKinds];
  int baseline_ = 0, round_ = 0;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a hostile client does after its bytes.
enum Then { kWait, kHalfClose, kClose, kReset };

TEST_F(HostileNet, TlsListenerDropsClientsThatBreakTheHandshake) {
  const std::string hello = MakeFlights(serverCtx_.get()).clientHello;
  ASSERT_GT(hello.size(), 100u);
  // A record header that announces more than any TLS record may hold.
  const std::string oversized = std::string("\x16\x03\x01\xff\xff", 5) + std::string(64, 'a');
  // An application record after the handshake that fails its integrity check.
  const std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + RandomBytes(32, 9);
  SslCtxPtr tls12 = TrustingClient();
  SSL_CTX_set_max_proto_version(tls12.get(), TLS1_2_VERSION);
  SSL_CTX* const none = nullptr;
  struct Case {
    const char* name;
    SSL_CTX* handshake;  // a real handshake first, then the bytes as raw records
    std::string bytes;
    Then then;
  } cases[] = {
      {"plain text", none, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", kWait},
      {"random bytes", none, RandomBytes(4096, 7), kWait},
      {"a record longer than TLS allows", none, oversized, kWait},
      {"a truncated ClientHello, then the end of the stream", none, hello.substr(0, hello.size() / 2),
       kHalfClose},
      {"a truncated ClientHello, then a close", none, hello.substr(0, hello.size() / 2), kClose},
      {"a truncated ClientHello, then a reset", none, hello.substr(0, 20), kReset},
      {"a ClientHello, then a close before the answer", none, hello, kClose},
      {"a ClientHello, then a reset before the answer", none, hello, kReset},
      {"a connection closed before any byte", none, "", kClose},
      {"random bytes after the handshake", client_.get(), RandomBytes(2048, 8), kWait},
      {"a forged record after the handshake", client_.get(), forged, kWait},
      {"random bytes after a TLS 1.2 handshake", tls12.get(), RandomBytes(2048, 10), kWait},
      {"a forged record after a TLS 1.2 handshake", tls12.get(), forged, kWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End client{Dial(port_[kTlsListen]), nullptr};
    ASSERT_TRUE(client);
    if (c.handshake) {
      ASSERT_TRUE(Secure(client, c.handshake, false));
      client.ssl.reset();  // what follows goes past TLS onto the socket
    }
    // The backend is dialled once the client has sent something, before
    // the handshake with it; a client that sends nothing may be left with
    // the kernel and never reach the program.
    ASSERT_TRUE(client.Send(c.bytes));
    End backend{AcceptWithin(backend_[kTlsListen].get(), c.bytes.empty() ? 500 : 10000), nullptr};
    ASSERT_TRUE(backend || c.bytes.empty());
    std::string answer;
    switch (c.then) {
      case kWait:
        EXPECT_TRUE(client.Ends(&answer)) << "the program keeps the connection open";
        // Before a handshake, at most a TLS alert comes back.
        if (!c.handshake) {
          EXPECT_TRUE(answer.empty() || answer[0] == '\x15') << answer;
        }
        break;
      case kHalfClose:
        shutdown(client.fd.get(), SHUT_WR);
        EXPECT_TRUE(client.Ends(&answer));
        break;
      case kClose:
        client.fd.reset();
        break;
      case kReset:
        client.Reset();
        break;
    }
    std::string leaked;
    if (backend) {
      EXPECT_TRUE(backend.Ends(&leaked)) << "the backend connection stays open";
    }
    EXPECT_EQ(leaked, "");
    // A client that left while its backend was being dialled may have left
    // a connection in the backend's queue that the program gave up.
    while (Fd stale = AcceptWithin(backend_[kTlsListen].get(), 100)) {
      End gone{std::move(stale), nullptr};
      EXPECT_TRUE(gone.Ends());
    }
  }
  // A client that fails its handshake, or leaves during the dial, is no news.
  child_->WaitForErr("\x01", std::chrono::milliseconds(200));
  EXPECT_EQ(child_->err().find("WARNING"), std::string::npos) << child_->err();
  ExpectUnharmed();
}

TEST_F(HostileNet, TlsBackendThatBreaksTheHandshakeFailsTheDial) {
  // The answer of a real server to the program's ClientHello, cut short
  // (keep 0: half of it).
  auto cutServerFlight = [this](int fd, size_t keep) {
    std::string hello = RecvRecord(fd);
    std::string flight = MakeFlights(serverCtx_.get(), hello).serverHello;
    ASSERT_GT(flight.size(), keep);
    ASSERT_TRUE(SendAll(fd, flight.substr(0, keep == 0 ? flight.size() / 2 : keep)));
  };
  const std::string ended = "unexpected end of stream", reset = "Connection reset by peer",
                    notTls = "wrong version number";
  struct Case {
    const char* name;
    std::function<void(End&)> act;    // on the backend's end of the dial
    std::vector<std::string> errors;  // one of them in the warning's error line
  } cases[] = {
      // The ClientHello may meet the closed socket and draw a reset.
      {"accepts, then closes", [](End& e) { e.fd.reset(); }, {ended, reset}},
      {"accepts, then resets", [](End& e) { e.Reset(); }, {reset}},
      {"reads the ClientHello, then closes",
       [](End& e) {
         RecvRecord(e.fd.get());
         e.fd.reset();
       },
       {ended}},
      {"answers with a ServerHello cut in its header",
       [&](End& e) {
         cutServerFlight(e.fd.get(), 3);
         e.fd.reset();
       },
       {ended}},
      {"answers with a truncated ServerHello, then closes",
       [&](End& e) {
         cutServerFlight(e.fd.get(), 40);
         e.fd.reset();
       },
       {ended}},
      {"answers with half its flight, then ends its stream",
       [&](End& e) {
         cutServerFlight(e.fd.get(), 0);
         shutdown(e.fd.get(), SHUT_WR);
       },
       {ended}},
      {"answers with half its flight, then resets",
       [&](End& e) {
         cutServerFlight(e.fd.get(), 0);
         e.Reset();
       },
       {reset}},
      {"answers in plain text",
       [](End& e) { SendAll(e.fd.get(), "HTTP/1.1 400 Bad Request\r\n\r\n"); },
       {notTls}},
      {"answers with random bytes", [](End& e) { SendAll(e.fd.get(), RandomBytes(1024, 11)); }, {notTls}},
  };
  const std::string warning =
      "WARNING: Failed to dial to backend server: " + label(kTlsConnect) + ".\n         Error: ";
  size_t failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End client{Dial(port_[kTlsConnect]), nullptr};
    ASSERT_TRUE(client);
    End peer{AcceptWithin(backend_[kTlsConnect].get()), nullptr};
    ASSERT_TRUE(peer);
    c.act(peer);
    std::string got;
    EXPECT_TRUE(client.Ends(&got));
    EXPECT_EQ(got, "");
    ASSERT_TRUE(WaitForErrCount(*child_, warning, ++failed)) << child_->err();
    const std::string& err = child_->err();
    std::string line = err.substr(err.rfind(warning) + warning.size());
    line = line.substr(0, line.find('\n'));
    EXPECT_TRUE(std::any_of(c.errors.begin(), c.errors.end(), [&](const std::string& e) {
      return has(line, e);
    })) << line;
    // The program gives up its side of a dial that failed.
    if (peer) {
      EXPECT_TRUE(peer.Ends());
    }
  }
  EXPECT_EQ(CountOf(child_->err(), "WARNING"), failed) << child_->err();
  ExpectUnharmed();
}

TEST_F(HostileNet, ResetInTheMiddleOfATransferEndsOnlyThatRelay) {
  const std::string burst = RandomBytes(64 << 10, 5);
  struct Case {
    Kind kind;
    bool clientResets;
    bool resetterSends;  // else the other side sends and the resetter reads part of it
  };
  std::vector<Case> cases;
  for (int k = 0; k < kKinds; ++k) {
    for (bool clientResets : {true, false}) {
      for (bool resetterSends : {true, false})
        cases.push_back({static_cast<Kind>(k), clientResets, resetterSends});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kKindNames[c.kind]) + (c.clientResets ? ", client" : ", backend") +
                 " resets while " + (c.resetterSends ? "sending" : "receiving"));
    Link l = Open(c.kind);
    ASSERT_TRUE(Relays(l));
    End& resetter = c.clientResets ? l.client : l.backend;
    End& other = c.clientResets ? l.backend : l.client;
    if (c.resetterSends) {
      ASSERT_TRUE(resetter.Send(burst));
    } else {
      ASSERT_TRUE(other.Send(burst));
      ASSERT_EQ(resetter.Recv(1000).size(), 1000u);
    }
    resetter.Reset();
    EXPECT_TRUE(other.Ends());
  }
  ExpectUnharmed();
}

}  // namespace
}  // namespace ferrulink::test

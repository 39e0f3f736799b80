// A tunnel's optional bounds through the built program: idle-timeout ends
// relays on which no byte has moved for that long, max-connections holds
// the clients beyond the limit in the kernel's backlog until a connection
// ends. No case is asserted on time beyond "within a bound".
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/foreground.hpp"
#include "support/peers.hpp"
#include "support/tls_test_pki.hpp"

namespace ferrulink::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class TunnelLimits : public ForegroundTest {
 protected:
  void SetUp() override {
    backend_ = ListenLoopback(backendPort_);
    ASSERT_TRUE(backend_);
  }
  void Start(json listen, json connect) {
    StartProgram(ConfigOf(json::array({TunnelOf(std::move(listen), std::move(connect))})));
  }
  // A client through the tunnel whose first bytes reached the backend:
  // client and backend ends of one relay.
  bool Relayed(End& client, End& server, SSL_CTX* tls, const std::string& hello) {
    client.fd = Dial(port_);
    if (!client || (tls && !Secure(client, tls, false)) || !client.Send(hello)) return false;
    server.fd = AcceptWithin(backend_.get());
    return server && server.Recv(hello.size()) == hello;
  }

  Fd backend_;
  int backendPort_ = 0, port_ = FreePort();
};

TEST_F(TunnelLimits, IdleRelaysEndAndMovingOnesStay) {
  struct Case {
    const char* name;
    bool tls;
    bool halfClose;  // the client ends its sending side first
    bool moving;     // a byte every 0.2 s, for longer than the idle time
  } cases[] = {
      {"plain, both silent", false, false, false},
      {"plain, half-closed then silent", false, true, false},
      {"plain, one direction moving", false, false, true},
      {"TLS, both silent", true, false, false},
      {"TLS, half-closed then silent", true, true, false},
      {"TLS, one direction moving", true, false, true},
  };
  Start(Side(port_, {{"certs", ServerCerts()}}), Side(backendPort_, {{"idle-timeout", 1}}));
  const int tlsPort = port_;
  // The plain tunnel beside it: a second program on a port of its own.
  TempDir plainDir;
  const int plainPort = FreePort();
  Child plain(ForegroundCommand(
      plainDir,
      ConfigOf(json::array({TunnelOf(Side(plainPort), Side(backendPort_, {{"idle-timeout", 1}}))}))));
  ASSERT_TRUE(plain.WaitForErr("Start successfully.")) << plain.err();
  SslCtxPtr tls = TrustingClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port_ = c.tls ? tlsPort : plainPort;
    End client, server;
    ASSERT_TRUE(Relayed(client, server, c.tls ? tls.get() : nullptr, "hello"));
    if (c.halfClose) {
      if (c.tls) SSL_shutdown(client.ssl.get());
      shutdown(client.fd.get(), SHUT_WR);
      EXPECT_TRUE(server.Ends());  // the end was passed on; the other direction stays open
    }
    if (c.moving) {
      for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(client.Send("."));
        ASSERT_EQ(server.Recv(1), ".") << i;
      }
      // Still a relay both ways, though nothing came back for 3 s.
      ASSERT_TRUE(server.Send("still here"));
      EXPECT_EQ(client.Recv(10), "still here");
    }
    // Silent from here: both connections end (by the receive time-out of
    // 10 s at the latest, which Ends reports as false).
    std::string got;
    EXPECT_TRUE(client.Ends(&got));
    EXPECT_EQ(got, "");
    if (!c.halfClose) {
      EXPECT_TRUE(server.Ends());
    }
  }
  // No message per connection.
  EXPECT_EQ(child_->err().find("WARNING"), std::string::npos) << child_->err();
  plain.Signal(SIGTERM);
  Outcome end = plain.Wait(10s);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.err.find("WARNING"), std::string::npos) << end.err;
}

TEST_F(TunnelLimits, BeyondTheLimitClientsWaitInTheBacklog) {
  // How the first of the two connections at the limit ends.
  enum class End1 { kClientCloses, kBackendCloses, kClientResets };
  struct Case {
    const char* name;
    End1 how;
  } cases[] = {
      {"the client closes", End1::kClientCloses},
      {"the backend closes", End1::kBackendCloses},
      {"the client resets", End1::kClientResets},
  };
  Start(Side(port_, {{"max-connections", 2}}), Side(backendPort_));
  const std::string label = Label(port_, backendPort_);
  const std::string reached =
      "WARNING: Tunnel " + label + " reached its limit of 2 connections; accepting paused.";
  const std::string again = "WARNING: Tunnel " + label + " accepting again.";
  size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    End client[3], server[3];
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Relayed(client[i], server[i], nullptr, "in"));
    if (round == 1) {
      EXPECT_TRUE(WaitForErrCount(*child_, reached, 1)) << child_->err();
    }
    // The third connects (the backlog takes it) but is not accepted.
    client[2].fd = Dial(port_);
    ASSERT_TRUE(client[2]);
    ASSERT_TRUE(client[2].Send("third"));
    EXPECT_FALSE(AcceptWithin(backend_.get(), 1500));
    switch (c.how) {
      case End1::kClientCloses:
        client[0].fd.reset();
        EXPECT_TRUE(server[0].Ends());
        server[0].fd.reset();
        break;
      case End1::kBackendCloses:
        // Passed on as a half-close: the connection ends with the client's answer.
        server[0].fd.reset();
        EXPECT_TRUE(client[0].Ends());
        client[0].fd.reset();
        break;
      case End1::kClientResets:
        client[0].Reset();
        EXPECT_TRUE(server[0].Ends());
        break;
    }
    server[2].fd = AcceptWithin(backend_.get());
    ASSERT_TRUE(server[2]);
    EXPECT_EQ(server[2].Recv(5), "third");
    // Both go on working.
    ASSERT_TRUE(server[2].Send("back"));
    EXPECT_EQ(client[2].Recv(4), "back");
    for (int i = 1; i < 3; ++i) {
      client[i].fd.reset();
      EXPECT_TRUE(server[i].Ends());
      server[i].fd.reset();
    }
    if (round == 1) {
      EXPECT_TRUE(WaitForErrCount(*child_, again, 1)) << child_->err();
    }
  }
  // Once each: the tunnel that fills again at once stays quiet for a while.
  EXPECT_EQ(CountOf(child_->err(), reached), 1u) << child_->err();
  EXPECT_EQ(CountOf(child_->err(), again), 1u) << child_->err();
}

TEST_F(TunnelLimits, ManyClientsAtOnceGetNoMoreThanTheLimit) {
  Start(Side(port_, {{"max-connections", 3}}), Side(backendPort_));
  std::vector<Fd> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(Dial(port_));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(SendAll(clients.back().get(), "x"));
  }
  // Served three at a time, whichever workers accept them.
  for (int wave = 0; wave < 4; ++wave) {
    std::vector<Fd> served;
    for (int i = 0; i < 3; ++i) {
      served.push_back(AcceptWithin(backend_.get()));
      ASSERT_TRUE(served.back()) << wave << " " << i;
    }
    EXPECT_FALSE(AcceptWithin(backend_.get(), 500)) << wave;
    for (Fd& s : served) {
      EXPECT_EQ(ReadUpTo(s.get(), 1), "x");
      End{std::move(s), nullptr}.Reset();  // cut: the relay ends without its client's answer
    }
  }
}

TEST_F(TunnelLimits, NegativeValuesEndTheProgramBeforeItServes) {
  struct Case {
    json listen, connect;
    std::string message;
  } cases[] = {
      {Side(port_, {{"max-connections", -1}}), Side(backendPort_),
       "ABORTED: The connection limit of tunnel " + Label(port_, backendPort_) +
           " must not be negative: -1."},
      {Side(port_), Side(backendPort_, {{"idle-timeout", -5}}),
       "ABORTED: The idle timeout of tunnel " + Label(port_, backendPort_) + " must not be negative: -5."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Command cmd = ForegroundCommand(dir_, ConfigOf(json::array({TunnelOf(c.listen, c.connect)})));
    cmd.timeout = 10s;
    Outcome o = test::Run(cmd);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Start successfully."), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace ferrulink::test

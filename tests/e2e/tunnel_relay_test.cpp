// Plain tunnels end to end: the built program between loopback peers of the
// test's own, relaying bytes, ends of stream and resets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <thread>
#include <vector>

#include "ferrulink_platform.h"
#include "support/peers.hpp"
#include "support/tls_test_pki.hpp"
#include "support/tunnel_net.hpp"
#include "tunnel/workers.hpp"

namespace ferrulink::test {
namespace {

// A backend listener and a running tunnel in front of it.
class TunnelTest : public ::testing::Test {
 protected:
  void start(int timeout = 0, std::vector<std::string> wrap = {}, int backlog = 4096) {
    backend_ = ListenLoopback(backendPort_, v6_, backlog);
    ASSERT_TRUE(backend_);
    tunnelPort_ = FreePort();
    Command cmd =
        ForegroundCommand(dir_, ConfigOf({TunnelOf(host(), tunnelPort_, host(), backendPort_, timeout)}));
    cmd.argv.insert(cmd.argv.begin(), wrap.begin(), wrap.end());
    child_ = std::make_unique<Child>(cmd);
    ASSERT_TRUE(child_->WaitForErr("Start successfully.")) << child_->err();
  }
  std::string host() const { return v6_ ? "::1" : "127.0.0.1"; }
  std::string label() const {
    std::string h = v6_ ? "[::1]" : "127.0.0.1";
    return "<" + h + ":" + std::to_string(tunnelPort_) + " -> " + h + ":" + std::to_string(backendPort_) +
           ">";
  }
  // A client connection and the backend connection the tunnel made for it.
  std::pair<Fd, Fd> connectPair() {
    Fd client = Dial(tunnelPort_, v6_);
    Fd server = AcceptWithin(backend_.get());
    return {std::move(client), std::move(server)};
  }

  bool v6_ = false;  // IPv6 loopback on both sides instead of IPv4
  TempDir dir_;
  Fd backend_;
  int backendPort_ = 0, tunnelPort_ = 0;
  std::unique_ptr<Child> child_;
};

// The relay's cases, on IPv4 and on IPv6.
class TunnelFamilies : public TunnelTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { v6_ = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(IpVersions, TunnelFamilies, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "IPv6" : "IPv4"; });

// Sends data then ends the sending direction, beside the caller's reads.
std::thread sendThenShut(int fd, std::string data) {
  return std::thread([fd, data = std::move(data)] {
    SendAll(fd, data);
    shutdown(fd, SHUT_WR);
  });
}

// True when the peer closed or reset the connection (not a time-out).
bool closedByPeer(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_P(TunnelFamilies, RelaysMegabytesBothWaysUnchanged) {
  start();
  auto [client, server] = connectPair();
  ASSERT_TRUE(client && server);
  const std::string up = RandomBytes(3 << 20, 1), down = RandomBytes(5 << 20, 2);
  std::thread a = sendThenShut(client.get(), up), b = sendThenShut(server.get(), down);
  bool upEnded = false, downEnded = false;
  std::string gotUp, gotDown;
  // The descriptor, not the binding: clang 14 cannot capture a structured binding.
  std::thread r([&, fd = server.get()] { gotUp = ReadToEnd(fd, &upEnded); });
  gotDown = ReadToEnd(client.get(), &downEnded);
  r.join();
  a.join();
  b.join();
  EXPECT_TRUE(upEnded && downEnded);
  EXPECT_TRUE(gotUp == up) << gotUp.size() << " of " << up.size();
  EXPECT_TRUE(gotDown == down) << gotDown.size() << " of " << down.size();
}

// The client ends its sending side after the request; the reply that is
// still to come reaches it whole.
TEST_P(TunnelFamilies, HalfCloseKeepsTheReply) {
  start(5);
  auto [client, server] = connectPair();
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(SendAll(client.get(), "request"));
  shutdown(client.get(), SHUT_WR);
  bool ended = false;
  EXPECT_EQ(ReadToEnd(server.get(), &ended), "request");
  EXPECT_TRUE(ended);
  const std::string reply = RandomBytes(1 << 20, 3);
  ASSERT_TRUE(SendAll(server.get(), reply));
  server.reset();
  std::string got = ReadToEnd(client.get(), &ended);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(got == reply) << got.size() << " of " << reply.size();
}

// Both connections of a relay carry the keep-alive timer of 15 seconds, or
// the system's own period where the build cannot set it.
TEST_P(TunnelFamilies, RelayedConnectionsKeepAlive) {
  start();
  auto [client, server] = connectPair();
  ASSERT_TRUE(client && server);
  const std::string_view mark = "timer:(keepalive,";
  for (std::string filter :
       {"sport = :" + std::to_string(tunnelPort_), "dport = :" + std::to_string(backendPort_)}) {
    std::string line = Shell("ss -tnoH state established '( " + filter + " )'");
    size_t at = line.find(mark);
    ASSERT_NE(at, std::string::npos) << filter << ": " << line;
    if (!FERRULINK_HAVE_TCP_KEEPIDLE) continue;
    std::string_view left = std::string_view(line).substr(at + mark.size());  // e.g. "14sec,0)"
    int secs = 0;
    auto [end, ec] = std::from_chars(left.data(), left.data() + left.size(), secs);
    EXPECT_TRUE(ec == std::errc() && left.substr(static_cast<size_t>(end - left.data())).starts_with("sec") &&
                secs >= 1 && secs <= 15)
        << filter << ": " << line;
  }
}

TEST_P(TunnelFamilies, ResetOnOneSideClosesTheOther) {
  start();
  for (bool clientResets : {true, false}) {
    SCOPED_TRACE(clientResets ? "client resets" : "backend resets");
    auto [client, server] = connectPair();
    ASSERT_TRUE(client && server);
    ASSERT_TRUE(SendAll(client.get(), "x"));
    ASSERT_EQ(ReadUpTo(server.get(), 1), "x");
    Fd& resetter = clientResets ? client : server;
    Fd& other = clientResets ? server : client;
    linger hard{1, 0};
    setsockopt(resetter.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    resetter.reset();
    EXPECT_TRUE(closedByPeer(other.get()));
  }
}

TEST_F(TunnelTest, RefusingBackendClosesTheClientUnread) {
  start();
  backend_.reset();  // nothing listens on the backend port any more
  Fd client = Dial(tunnelPort_);
  ASSERT_TRUE(client);
  bool ended = false;
  EXPECT_EQ(ReadToEnd(client.get(), &ended), "");
  EXPECT_TRUE(ended);
  ASSERT_TRUE(child_->WaitForErr("Connection refused."));
  EXPECT_NE(child_->err().find("WARNING: Failed to dial to backend server: " + label() +
                               ".\n         Error: dial tcp 127.0.0.1:" + std::to_string(backendPort_) +
                               ": Connection refused.\n"),
            std::string::npos)
      << child_->err();
}

TEST_F(TunnelTest, NegativeTimeoutFailsEveryDialAtOnce) {
  start(-1);
  Fd client = Dial(tunnelPort_);
  ASSERT_TRUE(client);
  bool ended = false;
  EXPECT_EQ(ReadToEnd(client.get(), &ended), "");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(child_->WaitForErr("Failed to dial to backend server: " + label() + "."));
  EXPECT_TRUE(child_->WaitForErr("timed out"));
  EXPECT_FALSE(AcceptWithin(backend_.get(), 0));
}

// A backend whose accept queue is full drops the handshake, so only the
// tunnel's time limit ends the dial.
TEST_F(TunnelTest, DialGivesUpAtTheTimeLimit) {
  start(1, {}, 0);
  Fd filler = Dial(backendPort_);
  ASSERT_TRUE(filler);
  Fd client = Dial(tunnelPort_);
  ASSERT_TRUE(client);
  bool ended = false;
  EXPECT_EQ(ReadToEnd(client.get(), &ended), "");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(child_->WaitForErr("Failed to dial to backend server: " + label() + "."));
  EXPECT_TRUE(child_->WaitForErr("Error: dial tcp 127.0.0.1:" + std::to_string(backendPort_) +
                                 ": Connection timed out."));
}

// An echo server on the backend listener for many connections at once.
class EchoBackend {
 public:
  explicit EchoBackend(int listener) : thread_([this, listener] { run(listener); }) {}
  ~EchoBackend() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(int listener) {
    std::vector<Fd> conns;
    std::vector<pollfd> fds;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      fds.assign(1, pollfd{listener, POLLIN, 0});
      for (const Fd& c : conns) fds.push_back({c.get(), POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) conns.emplace_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          SendAll(fds[i].fd, std::string(buf, static_cast<size_t>(n)));
        } else {
          conns[i - 1].reset();
        }
      }
      std::erase_if(conns, [](const Fd& c) { return !c; });
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Health checks and port probes connect and leave at once, on a plain or a
// TLS listener: none of them is a failed dial, whichever of the dial and
// the client's leaving comes first.
TEST(TunnelProbes, ClientsThatLeaveAtOnceAreNoNews) {
  TempDir dir;
  int backendPort = 0;
  Fd backend = ListenLoopback(backendPort);
  ASSERT_TRUE(backend);
  EchoBackend echo(backend.get());
  const int plainPort = FreePort(), tlsPort = FreePort();
  const Pki& pki = Pki::Get();
  nlohmann::json certs = nlohmann::json::array(
      {{{"cert", dir.Write("chain.pem", pki.Chain("server"))}, {"key", pki.Path("server.key")}}});
  Child child(ForegroundCommand(dir, ConfigOf(nlohmann::json::array(
                                         {TunnelOf(Side(plainPort), Side(backendPort)),
                                          TunnelOf(Side(tlsPort, {{"certs", certs}}), Side(backendPort))}))));
  ASSERT_TRUE(child.WaitForErr("Start successfully.")) << child.err();
  const int baseline = SettledFds(child.pid(), 0, true);
  struct Probe {
    const char* name;
    std::string bytes;  // sent before leaving
    bool reset;
  };
  const Probe probes[] = {
      {"connect and close", "", false},
      {"connect and reset", "", true},
      {"connect, send and close", "GET /health HTTP/1.0\r\n\r\n", false},
      {"connect, send and reset", "GET /health HTTP/1.0\r\n\r\n", true},
  };
  for (int port : {plainPort, tlsPort}) {
    for (const Probe& p : probes) {
      SCOPED_TRACE(std::string(p.name) + (port == tlsPort ? " (TLS listener, no handshake)" : " (plain)"));
      for (int i = 0; i < 5; ++i) {
        End probe{Dial(port), nullptr};
        ASSERT_TRUE(probe);
        ASSERT_TRUE(probe.Send(p.bytes));
        if (p.reset) {
          probe.Reset();
        } else {
          probe.fd.reset();
        }
      }
    }
  }
  // Every probe's connections are gone, then nothing was printed for them.
  EXPECT_EQ(SettledFds(child.pid(), baseline, true), baseline);
  child.WaitForErr("\x01", 200ms);
  EXPECT_EQ(child.err(), "SUCCESS: Start successfully.\n");
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait().exitCode, 0);
}

TEST_F(TunnelTest, ThousandConnectionsAtOnceLeaveNoDescriptorBehind) {
  start();
  EchoBackend echo(backend_.get());
  {
    Fd warm = Dial(tunnelPort_);
    ASSERT_TRUE(SendAll(warm.get(), "w"));
    ASSERT_EQ(ReadUpTo(warm.get(), 1), "w");
  }
  const int before = SettledFds(child_->pid());
  std::vector<Fd> clients;
  for (int i = 0; i < 1000; ++i) {
    clients.push_back(Dial(tunnelPort_));
    ASSERT_TRUE(clients.back()) << i;
  }
  for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(SendAll(clients[i].get(), "m" + std::to_string(i)));
  for (size_t i = 0; i < clients.size(); ++i) {
    std::string want = "m" + std::to_string(i);
    ASSERT_EQ(ReadUpTo(clients[i].get(), want.size()), want) << i;
  }
  EXPECT_GE(OpenFds(child_->pid()), before + 2000);
  clients.clear();
  EXPECT_EQ(SettledFds(child_->pid(), before), before);
}

// Every worker accepts on the tunnel's one listening socket: the port is
// still the tunnel's alone, for a socket that asks to share it and for a
// second program, while connections go on being served on every worker.
TEST_F(TunnelTest, TheListeningPortIsNotShared) {
  start();
  // Served first: the tunnel listens by then.
  EchoBackend echo(backend_.get());
  for (int i = 0; i < 64; ++i) {
    Fd client = Dial(tunnelPort_);
    std::string m = "c" + std::to_string(i);
    ASSERT_TRUE(SendAll(client.get(), m));
    ASSERT_EQ(ReadUpTo(client.get(), m.size()), m) << i;
  }

  Fd sharer(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(sharer);
  int on = 1;
  setsockopt(sharer.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(sharer.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(tunnelPort_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(bind(sharer.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, EADDRINUSE);

  TempDir otherDir;
  Child other(
      ForegroundCommand(otherDir, ConfigOf({TunnelOf("127.0.0.1", tunnelPort_, "127.0.0.1", backendPort_)})));
  Outcome o = other.Wait();
  EXPECT_EQ(o.exitCode, 4);
  EXPECT_NE(o.err.find("Failed to start tunnel: " + label() + "."), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Address already in use"), std::string::npos) << o.err;
}

// Out of descriptors, the accept loop warns and retries with pauses rather
// than spinning, and serves again once descriptors are free.
TEST_F(TunnelTest, AcceptBacksOffWhileOutOfDescriptors) {
  // One core: one worker, so that few descriptors are the program's own.
  // A pool sized without the affinity mask has a worker per online
  // processor, each with its event loop's three descriptors and one of the
  // listening socket: the limit grows by those, so that as many are left
  // for connections.
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &set)) ++cpu;
  int workers = FERRULINK_HAVE_SCHED_GETAFFINITY ? 1 : static_cast<int>(UsableCores());
  int limit = 32 + 4 * (workers - 1);
  start(0, {"taskset", "-c", std::to_string(cpu), "prlimit",
            "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)});
  EchoBackend echo(backend_.get());
  std::vector<Fd> hogs;
  for (int i = 0; i < 40; ++i) hogs.push_back(Dial(tunnelPort_));
  ASSERT_TRUE(child_->WaitForErr("Too many open files"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  child_->WaitForErr("\x01", std::chrono::milliseconds(100));  // collect what was written
  size_t warnings = 0;
  for (size_t at = 0;
       (at = child_->err().find("Failed to build connect from client", at)) != std::string::npos; ++at) {
    ++warnings;
  }
  EXPECT_GE(warnings, 1u);
  EXPECT_LT(warnings, 50u);
  hogs.clear();
  Fd client;
  std::string got;
  for (int attempt = 0; attempt < 100 && got != "again"; ++attempt) {
    client = Dial(tunnelPort_);
    BoundWaits(client.get(), 1);
    if (SendAll(client.get(), "again")) got = ReadUpTo(client.get(), 5);
  }
  EXPECT_EQ(got, "again");
}

}  // namespace
}  // namespace ferrulink::test

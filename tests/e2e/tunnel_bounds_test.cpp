// Bounds under hostile load, end to end: clients that never finish their
// TLS handshake, relays blocked on a backend that never reads, clients that
// leave while their backend is being dialled, floods at the process's
// descriptor limit, and many tunnels under it. Each case prints its
// figures; none is asserted on time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ferrulink_platform.h"
#include "support/foreground.hpp"
#include "support/peers.hpp"
#include "support/tls_test_pki.hpp"
#include "tunnel/workers.hpp"

namespace ferrulink::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A connect to a loopback port that does not wait for the program.
Fd DialNow(int port, const std::string& host = "127.0.0.1") {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// A connect to host (an IPv4 loopback address), bounded in its waits.
Fd DialHost(const std::string& host, int port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  BoundWaits(fd.get());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return {};
  }
  return fd;
}

// Whether the peer of fd has closed or reset (reads and drops what came).
bool PeerGone(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Whether the peer of fd has reset or ended, without reading queued bytes.
bool HungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Whether a client's bytes reach the backend listener after a flood. The
// clients that left while their tunnel paused may still be dialled for
// first (pauses reach a second; a pool of a worker per online processor on
// one core takes longer): their backend connections are passed over. Those
// dials also take descriptors, so a client accepted among them may still
// find none for its own dial and be closed with a warning: then a fresh
// client tries again, as a real one would.
bool ServedAfterwards(const std::function<Fd()>& dial, int backend) {
  const std::string m = "after the flood";
  Clock::time_point deadline = Clock::now() + 30s;
  Fd client;
  while (Clock::now() < deadline) {
    if (!client || PeerGone(client.get())) {
      client = dial();
      if (!client || !SendAll(client.get(), m)) return false;
    }
    if (Fd server = AcceptWithin(backend, 200)) {
      BoundWaits(server.get(), 1);
      if (ReadUpTo(server.get(), m.size()) == m) return true;
    }
  }
  return false;
}

class TunnelBounds : public ForegroundTest {
 protected:
  void Start(const json& tunnels, const std::vector<std::string>& wrap = {},
             std::chrono::milliseconds within = 10s) {
    StartProgram(ConfigOf(tunnels), wrap, within);
  }
};

TEST_F(TunnelBounds, UnfinishedTlsHandshakesEndWithTheirBackendConnections) {
  int backendPort = 0, port = FreePort();
  Fd backend = ListenLoopback(backendPort);
  ASSERT_TRUE(backend);
  Start(json::array({TunnelOf(Side(port, {{"certs", ServerCerts()}}), Side(backendPort))}));
  int baseline = SettledFds(child_->pid(), 0, true);
  SslCtxPtr server = ServerWith(dir_ / "chain.pem", Pki::Get().Path("server.key"));
  const std::string hello = MakeFlights(server.get()).clientHello;
  // Silent: connects and sends nothing. Stalled: the first byte of a
  // ClientHello, then nothing. Dripping: a byte of it every two seconds.
  enum Kind { kSilent, kStalled, kDripping, kKinds };
  const char* const names[] = {"silent", "stalled after one byte", "dripping a byte every 2 s"};
  struct Client {
    Kind kind;
    Fd fd;
    size_t sent = 0;
    Clock::time_point last{}, closed{};
  };
  const int perKind = 20;
  std::vector<Client> clients;
  Clock::time_point start = Clock::now();
  for (int k = 0; k < kKinds; ++k) {
    for (int i = 0; i < perKind; ++i) clients.push_back({static_cast<Kind>(k), DialNow(port)});
  }
  std::vector<Fd> backends;
  std::vector<Clock::time_point> backendOpened, backendClosed;
  size_t open = clients.size();
  int maxBackends = 0;
  // Bounded: the limit and the kernel's deferral together are well below it.
  while ((open > 0 || std::count(backendClosed.begin(), backendClosed.end(), Clock::time_point{}) > 0) &&
         Clock::now() - start < 120s) {
    std::this_thread::sleep_for(50ms);
    Clock::time_point now = Clock::now();
    while (Fd b = AcceptWithin(backend.get(), 0)) {
      backends.push_back(std::move(b));
      backendOpened.push_back(now);
      backendClosed.push_back({});
    }
    int alive = 0;
    for (size_t i = 0; i < backends.size(); ++i) {
      if (backendClosed[i] == Clock::time_point{} && PeerGone(backends[i].get())) backendClosed[i] = now;
      alive += backendClosed[i] == Clock::time_point{};
    }
    maxBackends = std::max(maxBackends, alive);
    for (Client& c : clients) {
      if (c.closed != Clock::time_point{}) continue;
      bool due = c.kind == kDripping ? now - c.last >= 2s : c.kind == kStalled && c.sent == 0;
      if (due && c.sent < hello.size() && send(c.fd.get(), &hello[c.sent], 1, MSG_NOSIGNAL) == 1) {
        ++c.sent;
        c.last = now;
      }
      if (PeerGone(c.fd.get())) {
        c.closed = now;
        --open;
      }
    }
  }
  for (int k = 0; k < kKinds; ++k) {
    double longest = 0;
    int closed = 0;
    for (const Client& c : clients) {
      if (c.kind != k || c.closed == Clock::time_point{}) continue;
      ++closed;
      longest = std::max(longest, Seconds(start, c.closed));
    }
    std::printf("[ figure ] %s clients: %d of %d closed, the last after %.1f s\n", names[k], closed, perKind,
                longest);
    EXPECT_EQ(closed, perKind) << names[k];
  }
  double firstBackend = backendOpened.empty() ? 0 : Seconds(start, backendOpened.front());
  std::printf("[ figure ] backend connections: %zu opened (at most %d at once), the first after %.1f s\n",
              backends.size(), maxBackends, firstBackend);
  EXPECT_EQ(std::count(backendClosed.begin(), backendClosed.end(), Clock::time_point{}), 0)
      << "backend connections left open";
  EXPECT_EQ(SettledFds(child_->pid(), baseline, true), baseline);
  EXPECT_EQ(child_->err().find("WARNING"), std::string::npos) << child_->err();
}

TEST_F(TunnelBounds, RelayBlockedOnABackendThatNeverReadsEndsWithItsClient) {
  if (!FERRULINK_HAVE_TCP_KEEPIDLE) {
    GTEST_SKIP() << "closed clients are found by the 15-second keep-alive, which this build cannot set";
  }
  // Plain and TLS-listening tunnels in front of one backend that accepts
  // and never reads.
  int backendPort = 0, plainPort = FreePort(), tlsPort = FreePort();
  Fd backend = ListenLoopback(backendPort);
  ASSERT_TRUE(backend);
  Start(json::array({TunnelOf(Side(plainPort), Side(backendPort)),
                     TunnelOf(Side(tlsPort, {{"certs", ServerCerts()}}), Side(backendPort))}));
  int baseline = SettledFds(child_->pid(), 0, true);
  SslCtxPtr tls = TrustingClient();
  struct Blocked {
    bool tls, reset;
    End client;
    Fd backend;
    Clock::time_point freed{};
  };
  std::vector<Blocked> relays;
  const std::string chunk = RandomBytes(256 << 10, 31);
  for (bool overTls : {false, true}) {
    for (int i = 0; i < 10; ++i) {
      Blocked b{overTls, i % 2 == 1, End{Dial(overTls ? tlsPort : plainPort), nullptr}, {}};
      ASSERT_TRUE(b.client);
      if (overTls) {
        std::thread hs([&] { ASSERT_TRUE(Secure(b.client, tls.get(), false)); });
        b.backend = AcceptWithin(backend.get());
        hs.join();
      } else {
        b.backend = AcceptWithin(backend.get());
      }
      ASSERT_TRUE(b.backend);
      timeval brief{0, 200000};
      setsockopt(b.client.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &brief, sizeof brief);
      if (b.reset) {
        // Fill every buffer on the way until the client's sends block.
        for (int n = 0; n < 400 && b.client.Send(chunk); ++n) {
        }
      } else {
        // Enough to block the relay, little enough for the program to take
        // all of it, so that the end of stream reaches it.
        ASSERT_TRUE(b.client.Send(chunk + chunk));
        int unsent = 1;
        for (int n = 0; n < 100 && unsent > 0; ++n) {
          std::this_thread::sleep_for(20ms);
          ioctl(b.client.fd.get(), SIOCOUTQ, &unsent);
        }
        int queued = 0;
        ioctl(b.backend.get(), SIOCINQ, &queued);
        std::printf(
            "[ figure ] a closing client's 512 KiB: %d bytes not taken by the program, %d at the backend\n",
            unsent, queued);
      }
      relays.push_back(std::move(b));
    }
  }
  Clock::time_point start = Clock::now();
  for (Blocked& b : relays) {
    if (b.reset) {
      b.client.Reset();
    } else {
      b.client.ssl.reset();
      b.client.fd.reset();
    }
  }
  // A reset ends the relay at once. A client that closes has half-closed
  // as far as the program knows, which keeps the relay (the backend may
  // still read what is queued); keep-alive finds the client's system has
  // dropped the connection once its time for a closed connection is over.
  size_t left = relays.size();
  while (left > 0 && Clock::now() - start < 150s) {
    std::this_thread::sleep_for(100ms);
    for (Blocked& b : relays) {
      if (b.freed == Clock::time_point{} && HungUp(b.backend.get())) {
        b.freed = Clock::now();
        --left;
      }
    }
  }
  for (bool overTls : {false, true}) {
    for (bool reset : {true, false}) {
      double longest = 0;
      int freed = 0;
      for (const Blocked& b : relays) {
        if (b.tls != overTls || b.reset != reset || b.freed == Clock::time_point{}) continue;
        ++freed;
        longest = std::max(longest, Seconds(start, b.freed));
      }
      std::printf("[ figure ] %s relays whose client %s: %d of 5 ended, the last after %.1f s\n",
                  overTls ? "TLS" : "plain", reset ? "reset" : "closed", freed, longest);
      EXPECT_EQ(freed, 5);
    }
  }
  relays.clear();
  EXPECT_EQ(SettledFds(child_->pid(), baseline, true), baseline);
}

TEST_F(TunnelBounds, ClientLeavingDuringADialAbandonsIt) {
  // A black hole: a listener whose queue is full drops the program's SYNs.
  int holePort = 0, silentPort = 0;
  Fd hole = ListenLoopback(holePort, false, 0);
  std::vector<Fd> fillers;
  for (int i = 0; i < 4; ++i) fillers.push_back(DialNow(holePort));
  // A TLS backend that takes the connection and never answers.
  Fd silent = ListenLoopback(silentPort);
  ASSERT_TRUE(hole && silent);
  int plainPort = FreePort(), tlsPort = FreePort();
  const Pki& pki = Pki::Get();
  Start(json::array({TunnelOf(Side(plainPort), Side(holePort)),
                     TunnelOf(Side(tlsPort), Side(silentPort, {{"tls", true},
                                                               {"ca", {pki.Path("root.pem")}},
                                                               {"server-name", "localhost"}}))}));
  int baseline = SettledFds(child_->pid(), 0, true);
  const int perKind = 20;
  std::vector<End> clients;
  for (int port : {plainPort, tlsPort}) {
    for (int i = 0; i < perKind; ++i) clients.push_back(End{Dial(port), nullptr});
  }
  std::this_thread::sleep_for(300ms);  // the dials are under way
  Clock::time_point start = Clock::now();
  for (size_t i = 0; i < clients.size(); ++i) {
    if (i % 2 == 0) {
      clients[i].Reset();
    } else {
      clients[i].fd.reset();
    }
  }
  // An abandoned dial is no failed dial: its sockets close, silently (a
  // plain dial into the black hole would otherwise go on for minutes).
  int settled = SettledFds(child_->pid(), baseline, true);
  std::printf("[ figure ] %zu dials abandoned by their clients (half reset, half closed) in %.2f s\n",
              clients.size(), Seconds(start, Clock::now()));
  EXPECT_EQ(settled, baseline);
  child_->WaitForErr("\x01", 200ms);
  EXPECT_EQ(child_->err().find("WARNING"), std::string::npos) << child_->err();
  // The TLS backend's half of every abandoned dial was closed too.
  while (Fd b = AcceptWithin(silent.get(), 100)) {
    End gone{std::move(b), nullptr};
    EXPECT_TRUE(gone.Ends());
  }
}

TEST_F(TunnelBounds, FloodAtTheDescriptorLimitGivesBoundedWarnings) {
  int backendPort = 0, port = FreePort();
  Fd backend = ListenLoopback(backendPort);
  ASSERT_TRUE(backend);
  // One worker and few descriptors: some 20 relays fill the table. A pool
  // sized without the affinity mask has a worker per online processor, with
  // three descriptors each and one of the listening socket: the limit grows
  // by those.
  int workers = FERRULINK_HAVE_SCHED_GETAFFINITY ? 1 : static_cast<int>(UsableCores());
  std::string limit = std::to_string(64 + 4 * (workers - 1));
  Start(json::array({TunnelOf(Side(port), Side(backendPort))}),
        {"/bin/sh", "-c", "ulimit -n " + limit + " && exec taskset -c 0 \"$@\"", "sh"});
  std::atomic<bool> stop{false};
  std::vector<Fd> held;
  std::thread acceptor([&] {
    while (!stop) {
      if (Fd b = AcceptWithin(backend.get(), 50)) held.push_back(std::move(b));
    }
  });
  std::vector<Fd> clients;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < 200; ++i) clients.push_back(DialNow(port));
  std::this_thread::sleep_for(3s);
  size_t accepts = CountOf(child_->err(), "Failed to build connect from client");
  size_t dials = CountOf(child_->err(), "Failed to dial to backend server");
  child_->WaitForErr("\x01", 10ms);
  accepts = CountOf(child_->err(), "Failed to build connect from client");
  dials = CountOf(child_->err(), "Failed to dial to backend server");
  std::printf(
      "[ figure ] 200 clients held at a limit of 64 descriptors for %.1f s: %zu accept and %zu dial "
      "warnings\n",
      Seconds(start, Clock::now()), accepts, dials);
  // Each failure waits longer than the one before it (5 ms doubling to 1 s).
  // Every worker may have a dial under way when the table fills, and each
  // of those fails once: a larger pool adds a few warnings per worker.
  EXPECT_LT(accepts + dials, 60u + 5u * static_cast<size_t>(workers - 1)) << child_->err();
  EXPECT_GT(accepts + dials, 0u) << "the limit was not reached";
  clients.clear();
  stop = true;
  acceptor.join();
  held.clear();
  // Once descriptors are free again the tunnel serves.
  EXPECT_TRUE(ServedAfterwards([&] { return Dial(port); }, backend.get())) << child_->err();
}

// Out of descriptors, every tunnel's accept fails, whether a client waits
// or not: the accept warnings of 100 tunnels are paced as one tunnel's are.
TEST_F(TunnelBounds, DescriptorsRunningOutInManyTunnelsGiveBoundedWarnings) {
  // One port on 100 loopback addresses.
  const int kTunnels = 100, port = FreePort();
  int backendPort = 0;
  Fd backend = ListenLoopback(backendPort);
  ASSERT_TRUE(backend);
  auto host = [](int h) { return "127.0.0." + std::to_string(h + 1); };
  json tunnels = json::array();
  for (int h = 0; h < kTunnels; ++h)
    tunnels.push_back(TunnelOf({{"address", host(h)}, {"port", port}}, Side(backendPort)));
  // As in the flood above, with a descriptor for each further listener.
  int workers = FERRULINK_HAVE_SCHED_GETAFFINITY ? 1 : static_cast<int>(UsableCores());
  std::string limit = std::to_string(64 + kTunnels + 4 * (workers - 1));
  Start(tunnels, {"/bin/sh", "-c", "ulimit -n " + limit + " && exec taskset -c 0 \"$@\"", "sh"});
  std::atomic<bool> stop{false};
  std::vector<Fd> held;
  std::thread acceptor([&] {
    while (!stop) {
      if (Fd b = AcceptWithin(backend.get(), 50)) held.push_back(std::move(b));
    }
  });
  // The first tunnel's clients fill the table; then one client waits at
  // every tunnel.
  std::vector<Fd> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(DialNow(port));
  ASSERT_TRUE(child_->WaitForErr("Too many open files"));
  Clock::time_point start = Clock::now();
  for (int h = 1; h < kTunnels; ++h) clients.push_back(DialNow(port, host(h)));
  std::this_thread::sleep_for(3s);
  child_->WaitForErr("\x01", 10ms);
  size_t accepts = CountOf(child_->err(), "Failed to build connect from client");
  size_t dials = CountOf(child_->err(), "Failed to dial to backend server");
  std::printf("[ figure ] %d tunnels out of descriptors for %.1f s: %zu accept and %zu dial warnings\n",
              kTunnels, Seconds(start, Clock::now()), accepts, dials);
  // Each pause is reported once for the process (a tunnel of its own
  // would give some 250 warnings). A client accepted while its dial finds
  // no descriptor is a failed dial: one warning each.
  EXPECT_LT(accepts, 30u + 5u * static_cast<size_t>(workers - 1)) << child_->err();
  EXPECT_LE(dials, clients.size());
  clients.clear();
  stop = true;
  acceptor.join();
  held.clear();
  // Once descriptors are free again, the last tunnel serves too.
  EXPECT_TRUE(ServedAfterwards([&] { return DialHost(host(kTunnels - 1), port); }, backend.get()))
      << child_->err();
}

// Many tunnels under an ordinary descriptor limit: a soft limit of 1024,
// raised at start-up to the hard one of 20,000. A descriptor of every
// tunnel's listening socket on every worker would take more than all of
// it; fewer workers accept each tunnel then, and every tunnel serves.
TEST_F(TunnelBounds, TenThousandTunnelsStartAndServe) {
  // The same ports on many loopback addresses: 40 x 250 tunnels.
  const int kPorts = 40, kHosts = 250;
  std::vector<int> ports;
  for (int i = 0; i < kPorts; ++i) ports.push_back(FreePort());
  int backendPort = 0;
  Fd backend = ListenLoopback(backendPort);
  ASSERT_TRUE(backend);
  auto host = [](int h) { return "127.0.0." + std::to_string(h + 1); };
  json tunnels = json::array();
  for (int h = 0; h < kHosts; ++h) {
    for (int port : ports)
      tunnels.push_back(TunnelOf({{"address", host(h)}, {"port", port}}, Side(backendPort)));
  }
  Clock::time_point start = Clock::now();
  Start(tunnels, {"prlimit", "--nofile=1024:20000"}, 120s);
  double started = Seconds(start, Clock::now());
  int fds = OpenFds(child_->pid());
  // A sample of tunnels over every address and port, each with a round trip.
  int served = 0, tried = 0;
  for (int i = 0; i < kHosts * kPorts && tried - served < 3; i += 47) {
    ++tried;
    Fd client = DialHost(host(i / kPorts), ports[static_cast<size_t>(i % kPorts)]);
    Fd server = client ? AcceptWithin(backend.get()) : Fd();
    std::string m = "tunnel " + std::to_string(i);
    if (server && SendAll(client.get(), m) && ReadUpTo(server.get(), m.size()) == m &&
        SendAll(server.get(), m) && ReadUpTo(client.get(), m.size()) == m) {
      ++served;
    }
  }
  std::printf("[ figure ] %d tunnels started in %.1f s with %d descriptors open; %d of %d sampled served\n",
              kHosts * kPorts, started, fds, served, tried);
  EXPECT_EQ(served, tried);
  child_->WaitForErr("\x01", 200ms);
  EXPECT_EQ(child_->err(), "SUCCESS: Start successfully.\n");
}

}  // namespace
}  // namespace ferrulink::test

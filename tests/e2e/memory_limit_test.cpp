// The program under an address-space limit, end to end: at start-up every
// failure is reported with its cause and an exit code, never an abort; and
// a flood of TLS clients that exhausts memory ends connections, not the
// process, which serves a later client. The sanitizers reserve terabytes of
// address space, so their builds cannot run under such a limit at all.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ferrulink_platform.h"
#include "support/peers.hpp"
#include "support/tls_test_pki.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FERRULINK_NO_AS_LIMIT 1
#endif

namespace ferrulink::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr long long kMiB = 1024 * 1024;

// Two of the cores the test may run on: the worker count, and with it the
// program's address space, then does not depend on the machine.
std::string TwoCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string cores;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    cores += (n++ ? "," : "") + std::to_string(c);
  }
  return cores;
}

// An echo server for the tunnel's backend, on a thread of its own, until
// it is destroyed.
class EchoBackend {
 public:
  EchoBackend() : listener_(ListenLoopback(port_)) {
    thread_ = std::thread([this] { run(); });
  }
  ~EchoBackend() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void run() {
    std::vector<Fd> conns;
    while (!stop_) {
      std::vector<pollfd> p{{listener_.get(), POLLIN, 0}};
      for (const Fd& c : conns) p.push_back({c.get(), POLLIN, 0});
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) conns.emplace_back(fd);
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        char buf[4096];
        ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          send(p[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          conns[i - 1].reset();
        }
      }
      std::erase_if(conns, [](const Fd& c) { return !c; });
    }
  }

  int port_ = 0;
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// count TLS clients at once, without waiting for one another: each
// handshakes, sends a byte and waits for its echo. They stay open until all
// have ended one way or the other (or within has passed), then all close.
// Gives how many got their echo.
int TlsFlood(int port, int count, std::chrono::seconds within) {
  SslCtxPtr ctx = TrustingClient();
  struct Client {
    Fd fd;
    SslPtr ssl;
    bool sent = false, done = false;
  };
  std::vector<Client> clients(static_cast<size_t>(count));
  for (Client& c : clients) {
    c.fd = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_storage ss;
    socklen_t len = LoopbackAddr(false, port, ss);
    connect(c.fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
    c.ssl.reset(SSL_new(ctx.get()));
    SSL_set_fd(c.ssl.get(), c.fd.get());
    SSL_set_connect_state(c.ssl.get());
  }
  int echoed = 0, open = count;
  Clock::time_point end = Clock::now() + within;
  while (open > 0 && Clock::now() < end) {
    std::vector<pollfd> p;
    for (Client& c : clients) {
      if (c.done) continue;
      bool more = true;
      while (more) {
        more = false;
        char echo;
        int r = c.sent ? SSL_read(c.ssl.get(), &echo, 1) : SSL_write(c.ssl.get(), "x", 1);
        if (r > 0) {
          if (c.sent) {
            ++echoed;
            c.done = true;
          } else {
            c.sent = more = true;
          }
          continue;
        }
        int e = SSL_get_error(c.ssl.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          p.push_back({c.fd.get(), static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0});
        } else {
          c.done = true;
        }
      }
      ERR_clear_error();
      if (c.done) --open;
    }
    if (!p.empty()) poll(p.data(), p.size(), 100);
  }
  return echoed;
}

class MemoryLimit : public testing::Test {
 protected:
  void SetUp() override {
#ifdef FERRULINK_NO_AS_LIMIT
    GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
#endif
  }
  // The program in the foreground on two cores under an address-space limit.
  Command Limited(const json& tunnels, long long mib) {
    Command cmd = ForegroundCommand(dir_, ConfigOf(tunnels));
    std::vector<std::string> wrap = {"taskset", "-c", TwoCores(), "prlimit",
                                     "--as=" + std::to_string(mib * kMiB)};
    cmd.argv.insert(cmd.argv.begin(), wrap.begin(), wrap.end());
    return cmd;
  }
  json TlsTunnel(int port, int backendPort) {
    const Pki& pki = Pki::Get();
    json certs = json::array(
        {{{"cert", dir_.Write("chain.pem", pki.Chain("server"))}, {"key", pki.Path("server.key")}}});
    return json::array({TunnelOf(Side(port, {{"certs", certs}}), Side(backendPort, {{"timeout", 10}}))});
  }
  // Whether the program started under the limit; when it did not, it must
  // have said why, with an exit code of its own.
  bool StartsUnder(long long mib, int port, int backendPort) {
    Child child(Limited(TlsTunnel(port, backendPort), mib));
    if (child.WaitForErr("Start successfully.", 10s)) {
      child.Signal(SIGTERM);
      Outcome end = child.Wait(10s);
      EXPECT_EQ(end.exitCode, 0) << mib << " MiB: " << end.err;
      return true;
    }
    Outcome end = child.Wait(10s);
    if (end.exitCode == 127 && end.err.find("error while loading shared libraries") != std::string::npos) {
      return false;  // the dynamic loader's own failure, before the program runs
    }
    EXPECT_EQ(end.signal, 0) << mib << " MiB: " << end.err;
    EXPECT_TRUE(end.exitCode >= 2 && end.exitCode <= 4) << mib << " MiB: exit " << end.exitCode << "\n"
                                                        << end.err;
    EXPECT_NE(end.err.find("ABORTED: "), std::string::npos) << mib << " MiB: " << end.err;
    EXPECT_EQ(end.err.find("terminate called"), std::string::npos) << mib << " MiB: " << end.err;
    EXPECT_EQ(end.err.find("does not match"), std::string::npos) << mib << " MiB: " << end.err;
    std::printf("%lld MiB: exit %d, %s", mib, end.exitCode, end.err.c_str());
    return false;
  }

  TempDir dir_;
};

// Below some limit the program cannot start; wherever that limit lies on
// this build, every start that fails ends with a status message and the
// environment's or the files' exit code.
TEST_F(MemoryLimit, AStartThatFailsSaysWhy) {
  EchoBackend backend;
  int port = FreePort();
  std::optional<long long> lowest;
  int failed = 0;
  // Each mebibyte less moves the first failed allocation to another place
  // in start-up (before main, the reserve, OpenSSL, the threads), and where
  // depends on the build: every one is tried.
  for (long long mib = 64; mib >= 8; --mib) {
    if (StartsUnder(mib, port, backend.port())) {
      lowest = mib;
    } else {
      ++failed;
    }
  }
  ASSERT_TRUE(lowest) << "did not start even with 64 MiB";
  EXPECT_GT(failed, 0) << "started even with 8 MiB";
  std::printf("lowest limit that started: %lld MiB\n", *lowest);
}

// A flood of TLS clients under a limit a little above what the idle
// program needs: memory runs out, connections end, the process goes on and
// serves the next client once the flood has left.
TEST_F(MemoryLimit, AFloodThatExhaustsMemoryEndsConnectionsNotTheProcess) {
  if (!FERRULINK_HAVE_SCHED_GETAFFINITY) {
    // The limit is fitted to two workers; without an affinity mask the
    // program starts one per processor of the machine instead.
    GTEST_SKIP() << "the worker count does not follow the two cores given";
  }
  EchoBackend backend;
  int port = FreePort();
  long long lowest = 0;
  for (long long mib = 16; mib <= 64 && lowest == 0; mib += 4) {
    if (StartsUnder(mib, port, backend.port())) lowest = mib;
  }
  ASSERT_GT(lowest, 0) << "did not start even with 64 MiB";
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  // Each client takes a descriptor here and one at the backend.
  int count = static_cast<int>(std::min<rlim_t>(3000, (files.rlim_cur - 64) / 2));

  Child child(Limited(TlsTunnel(port, backend.port()), lowest + 8));
  ASSERT_TRUE(child.WaitForErr("Start successfully.", 10s)) << child.err();
  int echoed = TlsFlood(port, count, 20s);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(child.Running()) << child.Wait().err;
  // The pause after the flood ends within seconds; memory comes back as
  // the flood's connections close.
  int later = 0;
  for (int i = 0; i < 30 && later == 0; ++i) {
    later = TlsFlood(port, 1, 5s);
    if (later == 0) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(later, 1) << "no later client served";
  child.Signal(SIGTERM);
  Outcome end = child.Wait(10s);
  EXPECT_EQ(end.exitCode, 0) << end.err.substr(0, 4000);
  EXPECT_EQ(end.err.find("terminate called"), std::string::npos);
  std::printf(
      "%lld MiB, %d clients: %d echoed; %zu reports of connections lost to memory, %zu accepts refused\n",
      lowest + 8, count, echoed, CountOf(end.err, "for want of memory"),
      CountOf(end.err, "Cannot allocate memory"));
}

}  // namespace
}  // namespace ferrulink::test

// Bursts of parallel connections through a tunnel, plain and TLS 1.3 on
// both sides, on one worker and on four (the program's affinity mask
// decides), with every byte of every request and reply checked. The
// clients and the backend are event loops of their own in this process,
// the backend behaving like a web server: two session tickets after its
// handshake, a quick reply, and for half of the connections a
// close_notify and a close right after the reply.
//
// FERRULINK_STRESS_BURSTS and FERRULINK_STRESS_CONNS change the sizes
// (for a long hunt); the defaults are smaller under the sanitizers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tls_test_pki.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define STRESS_SANITIZED 1
#endif
#endif

namespace ferrulink::test {
namespace {

using nlohmann::json;

#ifdef STRESS_SANITIZED
constexpr int kDefaultBursts = 12;
constexpr int kDefaultConns = 120;
#else
constexpr int kDefaultBursts = 25;
constexpr int kDefaultConns = 250;
#endif
// No burst may take this long: what is still open then has stalled.
constexpr auto kBurstBound = 120s;

int envOr(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The bytes of connection id's request or reply: cheap, and different for
// every connection and offset.
std::string pattern(uint32_t id, char kind, size_t n) {
  std::string s(n, '\0');
  uint32_t x = id * 2654435761u ^ static_cast<unsigned char>(kind) * 40503u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// Every third connection is duplex: the backend replies as soon as the
// request's first line is in, while the client is still sending the rest,
// so both directions of both legs move at once.
bool duplex(uint32_t id) { return id % 3 == 1; }
// Mostly small exchanges, some of them larger than the socket buffers.
size_t requestSize(uint32_t id) {
  return duplex(id) ? 200000 + id % 1000 : id % 11 == 0 ? 70000 : 40 + id * 7919 % 3000;
}
size_t replySize(uint32_t id) { return id % 7 == 0 || duplex(id) ? 300000 : 100 + id * 104729 % 6000; }
// Even ids: the backend ends the connection after its reply. Odd ids: the
// client ends it once the reply is whole, and the backend answers the end.
bool backendCloses(uint32_t id) { return id % 2 == 0; }

std::string lastSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no error queued";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

void nonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One end of a connection driven without blocking, plain or TLS.
struct Stream {
  Fd fd;
  SslPtr ssl;
  short waitFor = POLLIN;  // what the last step waits for
  std::string failure;     // empty while all goes well

  // -1: wait (waitFor is set), 0: end of stream, else bytes.
  long recvSome(char* buf, size_t n) {
    if (!ssl) {
      ssize_t r = recv(fd.get(), buf, n, 0);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        waitFor = POLLIN;
        return -1;
      }
      if (r < 0) failure = std::string("recv: ") + std::strerror(errno);
      return r < 0 ? -2 : r;
    }
    size_t got = 0;
    int r = SSL_read_ex(ssl.get(), buf, n, &got);
    if (r == 1) return static_cast<long>(got);
    return sslWait(r, "read") ? -1 : (failure.empty() ? 0 : -2);
  }
  // Bytes sent, -1 to wait, -2 on failure.
  long sendSome(const char* data, size_t n) {
    if (!ssl) {
      ssize_t r = send(fd.get(), data, n, MSG_NOSIGNAL);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        waitFor = POLLOUT;
        return -1;
      }
      if (r < 0) failure = std::string("send: ") + std::strerror(errno);
      return r < 0 ? -2 : r;
    }
    size_t put = 0;
    int r = SSL_write_ex(ssl.get(), data, n, &put);
    if (r == 1) return static_cast<long>(put);
    return sslWait(r, "write") ? -1 : -2;
  }
  // true: the call is to be repeated once waitFor is ready. false: a clean
  // end (failure empty) or a failure.
  bool sslWait(int r, const char* what) {
    int e = SSL_get_error(ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      waitFor = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      return true;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return false;
    failure = std::string(what) + ": " +
              (e == SSL_ERROR_SYSCALL ? (errno ? std::strerror(errno) : "end without close_notify")
                                      : lastSslError());
    ERR_clear_error();
    return false;
  }
  bool handshake(bool server) {
    int r = server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
    if (r == 1) return true;
    sslWait(r, "handshake");
    return false;
  }
  // close_notify, or the TCP end of stream; true once sent.
  bool endSending() {
    if (!ssl) return ::shutdown(fd.get(), SHUT_WR) == 0 || (failure = "shutdown failed", false);
    int r = SSL_shutdown(ssl.get());
    if (r >= 0) return true;
    sslWait(r, "shutdown");
    return false;
  }
};

// ---- the backend ----

// Reads "id\n" and the request, checks it, sends the reply; then closes
// right away with close_notify, or waits for the client's end first.
class Backend {
 public:
  explicit Backend(SSL_CTX* tls) : tls_(tls) {
    listener_ = ListenLoopback(port_, false, 4096);
    nonBlocking(listener_.get());
    thread_ = std::thread([this] { loop(); });
  }
  ~Backend() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  // Failures seen by the backend, by kind.
  std::map<std::string, int> failures() {
    std::lock_guard lock(m_);
    return failures_;
  }

 private:
  enum class Phase { kHandshake, kRequest, kBoth, kReply, kClose, kAwaitEnd };
  struct Conn {
    Stream s;
    Phase phase = Phase::kHandshake;
    std::string in, reply;
    size_t sent = 0;
    uint32_t id = 0;
    size_t want = 0;  // request bytes after the header
    bool done = false;
  };

  void fail(Conn& c, const std::string& why) {
    {
      std::lock_guard lock(m_);
      ++failures_["backend: " + why];
    }
    c.s.ssl.reset();
    c.done = true;
  }

  // Runs a connection until it waits or ends.
  void step(Conn& c) {
    for (;;) {
      switch (c.phase) {
        case Phase::kHandshake:
          if (!c.s.ssl || c.s.handshake(true)) {
            c.phase = Phase::kRequest;
            continue;
          }
          if (!c.s.failure.empty()) return fail(c, c.s.failure);
          return;
        case Phase::kRequest: {
          char buf[16384];
          long r = c.s.recvSome(buf, sizeof buf);
          if (r == -1) return;
          if (r <= 0) return fail(c, r == 0 ? "request cut short" : c.s.failure);
          c.in.append(buf, static_cast<size_t>(r));
          size_t nl = c.in.find('\n');
          if (nl == std::string::npos) continue;
          if (c.want == 0) {
            c.id = static_cast<uint32_t>(std::stoul(c.in.substr(0, nl)));
            c.want = requestSize(c.id);
            if (duplex(c.id)) {
              c.reply = pattern(c.id, 'r', replySize(c.id));
              c.phase = Phase::kBoth;
              continue;
            }
          }
          if (c.in.size() - nl - 1 < c.want) continue;
          if (c.in.compare(nl + 1, std::string::npos, pattern(c.id, 'q', c.want)) != 0)
            return fail(c, "request differs");
          c.reply = pattern(c.id, 'r', replySize(c.id));
          c.phase = Phase::kReply;
          continue;
        }
        case Phase::kBoth: {
          // Reads the rest of the request and sends the reply, whichever
          // can go on; waits for what both wait for.
          short wait = 0;
          size_t nl = c.in.find('\n');
          while (c.in.size() - nl - 1 < c.want) {
            char buf[16384];
            long r = c.s.recvSome(buf, sizeof buf);
            if (r == -1) {
              wait |= c.s.waitFor;
              break;
            }
            if (r <= 0) return fail(c, r == 0 ? "request cut short" : c.s.failure);
            c.in.append(buf, static_cast<size_t>(r));
          }
          while (c.sent < c.reply.size()) {
            long r = c.s.sendSome(c.reply.data() + c.sent, c.reply.size() - c.sent);
            if (r == -1) {
              wait |= c.s.waitFor;
              break;
            }
            if (r < 0) return fail(c, c.s.failure);
            c.sent += static_cast<size_t>(r);
          }
          if (wait) {
            c.s.waitFor = wait;
            return;
          }
          if (c.in.size() - nl - 1 != c.want ||
              c.in.compare(nl + 1, std::string::npos, pattern(c.id, 'q', c.want)) != 0)
            return fail(c, "request differs");
          c.phase = backendCloses(c.id) ? Phase::kClose : Phase::kAwaitEnd;
          continue;
        }
        case Phase::kReply: {
          long r = c.s.sendSome(c.reply.data() + c.sent, c.reply.size() - c.sent);
          if (r == -1) return;
          if (r < 0) return fail(c, c.s.failure);
          c.sent += static_cast<size_t>(r);
          if (c.sent == c.reply.size()) c.phase = backendCloses(c.id) ? Phase::kClose : Phase::kAwaitEnd;
          continue;
        }
        case Phase::kClose:
          if (c.s.endSending()) {
            c.done = true;  // closed at once, as a web server does
            return;
          }
          if (!c.s.failure.empty()) return fail(c, c.s.failure);
          return;
        case Phase::kAwaitEnd: {
          char buf[512];
          long r = c.s.recvSome(buf, sizeof buf);
          if (r == -1) return;
          if (r > 0) return fail(c, "data after the request");
          if (r < 0) return fail(c, c.s.failure);
          c.phase = Phase::kClose;
          continue;
        }
      }
    }
  }

  void loop() {
    std::vector<std::unique_ptr<Conn>> conns;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
      for (auto& c : conns) fds.push_back({c->s.fd.get(), c->s.waitFor, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents) step(*conns[i - 1]);
      }
      std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->done; });
      if (fds[0].revents & POLLIN) {
        for (int k = 0; k < 256; ++k) {
          int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) break;
          auto c = std::make_unique<Conn>();
          c->s.fd = Fd(fd);
          if (tls_) {
            c->s.ssl.reset(SSL_new(tls_));
            SSL_set_fd(c->s.ssl.get(), fd);
          }
          step(*c);
          if (!c->done) conns.push_back(std::move(c));
        }
      }
    }
  }

  SSL_CTX* tls_;
  Fd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::map<std::string, int> failures_;
};

// ---- the clients ----

struct Tally {
  int ok = 0;
  std::map<std::string, int> failures;
  std::vector<std::string> examples;

  void fail(uint32_t id, const std::string& why) {
    ++failures[why];
    if (examples.size() < 10) examples.push_back("#" + std::to_string(id) + ": " + why);
  }
};

// Opens conns connections to the port at once and runs each through its
// request, its reply and its end; ids from firstId on.
void burst(int port, SSL_CTX* tls, uint32_t firstId, int conns, Tally& tally) {
  enum class Phase { kConnect, kHandshake, kRequest, kBoth, kReply, kEnd, kDone };
  struct Conn {
    uint32_t id;
    Stream s;
    Phase phase = Phase::kConnect;
    std::string request, reply;
    size_t sent = 0;
    bool endSent = false;
  };
  std::vector<Conn> cs(static_cast<size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    Conn& c = cs[static_cast<size_t>(i)];
    c.id = firstId + static_cast<uint32_t>(i);
    c.request = std::to_string(c.id) + "\n" + pattern(c.id, 'q', requestSize(c.id));
    c.s.fd = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_storage ss;
    socklen_t len = LoopbackAddr(false, port, ss);
    if (connect(c.s.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
      tally.fail(c.id, std::string("connect: ") + std::strerror(errno));
      c.phase = Phase::kDone;
    }
    c.s.waitFor = POLLOUT;
  }
  auto finish = [&](Conn& c, const std::string& why) {
    if (why.empty()) {
      ++tally.ok;
    } else {
      tally.fail(c.id, why);
    }
    c.phase = Phase::kDone;
    c.s.ssl.reset();
    c.s.fd.reset();
  };
  auto step = [&](Conn& c) {
    for (;;) {
      switch (c.phase) {
        case Phase::kConnect: {
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(c.s.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
          if (err) return finish(c, std::string("connect: ") + std::strerror(err));
          if (tls) {
            c.s.ssl.reset(SSL_new(tls));
            SSL_set_fd(c.s.ssl.get(), c.s.fd.get());
          }
          c.phase = Phase::kHandshake;
          continue;
        }
        case Phase::kHandshake:
          if (!c.s.ssl || c.s.handshake(false)) {
            c.phase = duplex(c.id) ? Phase::kBoth : Phase::kRequest;
            continue;
          }
          if (!c.s.failure.empty()) return finish(c, c.s.failure);
          return;
        case Phase::kRequest: {
          long r = c.s.sendSome(c.request.data() + c.sent, c.request.size() - c.sent);
          if (r == -1) return;
          if (r < 0) return finish(c, c.s.failure);
          c.sent += static_cast<size_t>(r);
          if (c.sent == c.request.size()) c.phase = Phase::kReply;
          continue;
        }
        case Phase::kBoth: {
          // Sends the request while the reply comes.
          short wait = 0;
          size_t whole = replySize(c.id);
          while (c.sent < c.request.size()) {
            long r = c.s.sendSome(c.request.data() + c.sent, c.request.size() - c.sent);
            if (r == -1) {
              wait |= c.s.waitFor;
              break;
            }
            if (r < 0) return finish(c, c.s.failure);
            c.sent += static_cast<size_t>(r);
          }
          while (c.reply.size() < whole) {
            char buf[65536];
            long r = c.s.recvSome(buf, sizeof buf);
            if (r == -1) {
              wait |= c.s.waitFor;
              break;
            }
            if (r == -2)
              return finish(c, c.s.failure + " (" + std::to_string(c.reply.size()) + " of " +
                                   std::to_string(whole) + " reply bytes)");
            if (r == 0) return finish(c, "reply cut short");
            c.reply.append(buf, static_cast<size_t>(r));
          }
          if (wait) {
            c.s.waitFor = wait;
            return;
          }
          if (c.reply != pattern(c.id, 'r', whole)) return finish(c, "reply differs");
          c.phase = Phase::kEnd;
          continue;
        }
        case Phase::kReply: {
          size_t whole = replySize(c.id);
          char buf[65536];
          long r = c.s.recvSome(buf, sizeof buf);
          if (r == -1) return;
          if (r == -2)
            return finish(c, c.s.failure + " (" + std::to_string(c.reply.size()) + " of " +
                                 std::to_string(whole) + " reply bytes)");
          if (r == 0) return finish(c, "reply cut short");
          c.reply.append(buf, static_cast<size_t>(r));
          if (c.reply.size() > whole) return finish(c, "reply too long");
          if (c.reply.size() == whole) {
            if (c.reply != pattern(c.id, 'r', whole)) return finish(c, "reply differs");
            c.phase = Phase::kEnd;
          }
          continue;
        }
        case Phase::kEnd: {
          if (!backendCloses(c.id) && !c.endSent) {
            if (!c.s.endSending()) {
              if (!c.s.failure.empty()) return finish(c, c.s.failure);
              return;
            }
            c.endSent = true;
          }
          char buf[512];
          long r = c.s.recvSome(buf, sizeof buf);
          if (r == -1) return;
          if (r > 0) return finish(c, "data after the reply");
          return finish(c, r == 0 ? "" : "no clean end: " + c.s.failure);
        }
        case Phase::kDone:
          return;
      }
    }
  };
  auto deadline = std::chrono::steady_clock::now() + kBurstBound;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Conn*> of;
    for (Conn& c : cs) {
      if (c.phase == Phase::kDone) continue;
      fds.push_back({c.s.fd.get(), c.s.waitFor, 0});
      of.push_back(&c);
    }
    if (fds.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (Conn* c : of) {
        const char* at[] = {"connect", "handshake", "request", "request and reply", "reply", "end"};
        finish(*c, std::string("stalled in its ") + at[static_cast<int>(c->phase)] + " (" +
                       std::to_string(c->reply.size()) + " reply bytes)");
      }
      return;
    }
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents) step(*of[i]);
    }
  }
}

// The first n processors of this process's own mask, for taskset.
std::string firstCpus(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string list;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    list += (taken++ ? "," : "") + std::to_string(cpu);
  }
  return list;
}

struct Case {
  const char* name;
  bool tls;
  int workers;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TunnelStress : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    const Pki& pki = Pki::Get();
    Shell("cd " + pki.Path("") + " && cat server.pem int.pem > stress-chain.pem");
  }
};

TEST_P(TunnelStress, EveryByteOfEveryBurstArrives) {
  const Case& c = GetParam();
  const Pki& pki = Pki::Get();
  const int bursts = envOr("FERRULINK_STRESS_BURSTS", kDefaultBursts);
  const int conns = envOr("FERRULINK_STRESS_CONNS", kDefaultConns);

  SslCtxPtr backendCtx, clientCtx;
  if (c.tls) {
    backendCtx = ServerWith(pki.Path("stress-chain.pem"), pki.Path("server.key"));
    ASSERT_TRUE(backendCtx);
    SSL_CTX_set_min_proto_version(backendCtx.get(), TLS1_3_VERSION);
    SSL_CTX_set_mode(backendCtx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    clientCtx = TrustingClient();
    SSL_CTX_set_min_proto_version(clientCtx.get(), TLS1_3_VERSION);
    SSL_CTX_set_mode(clientCtx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  }
  Backend backend(backendCtx.get());
  ASSERT_GT(backend.port(), 0);

  int port = FreePort();
  json listen = Side(port), connect = Side(backend.port());
  if (c.tls) {
    listen["certs"] =
        json::array({{{"cert", pki.Path("stress-chain.pem")}, {"key", pki.Path("server.key")}}});
    connect.update({{"tls", true}, {"server-verify", "skip"}});
  }
  TempDir dir;
  Command cmd = ForegroundCommand(dir, ConfigOf(json::array({TunnelOf(listen, connect)})));
  cmd.argv.insert(cmd.argv.begin(), {"taskset", "-c", firstCpus(c.workers)});
  Child program(cmd);
  ASSERT_TRUE(program.WaitForErr("Start successfully.")) << program.err();
  ASSERT_TRUE(WaitListening(port)) << program.err();

  Tally tally;
  for (int b = 0; b < bursts; ++b)
    burst(port, clientCtx.get(), static_cast<uint32_t>(b * conns), conns, tally);

  std::string report;
  for (const auto& [why, n] : tally.failures) report += "\n  " + std::to_string(n) + " x " + why;
  for (const auto& [why, n] : backend.failures()) report += "\n  " + std::to_string(n) + " x " + why;
  for (const std::string& e : tally.examples) report += "\n  e.g. " + e;
  EXPECT_EQ(tally.ok, bursts * conns) << "of " << bursts * conns << " connections:" << report;
  EXPECT_TRUE(backend.failures().empty()) << report;
  EXPECT_TRUE(program.Running()) << program.err();
  program.Signal(SIGTERM);
  Outcome end = program.Wait();
  EXPECT_EQ(end.exitCode, 0) << end.err;
}

INSTANTIATE_TEST_SUITE_P(Bursts, TunnelStress,
                         testing::Values(Case{"Plain1", false, 1}, Case{"Plain4", false, 4},
                                         Case{"Tls1", true, 1}, Case{"Tls4", true, 4}),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
}  // namespace ferrulink::test

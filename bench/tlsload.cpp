// The benchmark's TLS clients, speaking the load generator's protocol
// (first byte 'S': bulk, answered with the byte count; 'E': echo) to a TLS
// listener in front of `loadgen serve`.
//
//   tlsload bulk PORT CONNS SECONDS        MB/s sent through CONNS at once
//   tlsload handshakes PORT THREADS SECONDS  full handshakes per second, each
//                                          with one byte echoed through
//   tlsload requests PORT CONNS SECONDS    100-byte requests and their echo over
//                                          CONNS kept connections, closed loop
//   tlsload idle PORT COUNT                opens COUNT TLS connections, prints
//                                          "ready", holds them until stdin closes
//
// Clients offer TLS 1.3 with AES-128-GCM only and never resume a session.
// bulk, handshakes and requests print their figure and the CPU seconds the
// process used; the benchmark runs several processes side by side, since
// OpenSSL serialises the threads of one process on its locks.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"

namespace {

using Clock = std::chrono::steady_clock;

SSL_CTX* clientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  ~Conn() {
    SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
  bool open(SSL_CTX* ctx, int port) {
    fd = dial(port);
    if (fd < 0) return false;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1;
  }
  bool writeAll(const void* p, size_t n) {
    size_t written = 0;
    return SSL_write_ex(ssl, p, n, &written) == 1 && written == n;
  }
  bool readExactly(void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      size_t got = 0;
      if (SSL_read_ex(ssl, b, n, &got) != 1) return false;
      b += got;
      n -= got;
    }
    return true;
  }
  // One byte through the relay and back: the tunnel has then done its
  // handshake and opened the backend connection.
  bool echoOnce() {
    char c[2];
    return writeAll("Ex", 2) && readExactly(c, 2);
  }
};

int bulk(int port, size_t conns, double seconds) {
  SSL_CTX* ctx = clientContext();
  std::atomic<uint64_t> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  for (size_t i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      Conn c;
      std::vector<char> buf(256 * 1024, 'b');
      buf[0] = 'S';
      if (!c.open(ctx, port)) {
        failed = true;
        return;
      }
      uint64_t sent = 0;
      while (Clock::now() < end) {
        if (!c.writeAll(buf.data(), buf.size())) {
          failed = true;
          return;
        }
        sent += buf.size();
        buf[0] = 'b';
      }
      SSL_shutdown(c.ssl);
      uint64_t counted = 0;
      if (!c.readExactly(&counted, sizeof counted) || counted + 1 != sent) {
        std::fprintf(stderr, "bulk: sent %llu, backend counted %llu\n",
                     static_cast<unsigned long long>(sent - 1), static_cast<unsigned long long>(counted));
        failed = true;
      }
      total += sent;
    });
  }
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) return 1;
  report(static_cast<double>(total) / elapsed / 1e6);
  return 0;
}

int handshakes(int port, size_t threadCount, double seconds) {
  SSL_CTX* ctx = clientContext();
  std::atomic<uint64_t> done{0}, failures{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  for (size_t i = 0; i < threadCount; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        Conn c;
        if (c.open(ctx, port) && c.echoOnce()) {
          ++done;
        } else {
          ++failures;
          ERR_clear_error();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures > done / 100)
    std::fprintf(stderr, "handshakes: %llu failed\n", static_cast<unsigned long long>(failures.load()));
  report(static_cast<double>(done) / elapsed);
  return 0;
}

int requests(int port, size_t conns, double seconds) {
  SSL_CTX* ctx = clientContext();
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  for (size_t i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      Conn c;
      char req[100], rep[100];
      std::memset(req, 'q', sizeof req);
      if (!c.open(ctx, port) || !c.echoOnce()) {
        failed = true;
        return;
      }
      uint64_t n = 0;
      while (Clock::now() < end) {
        if (!c.writeAll(req, sizeof req) || !c.readExactly(rep, sizeof rep)) {
          failed = true;
          return;
        }
        ++n;
      }
      done += n;
    });
  }
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) return 1;
  report(static_cast<double>(done) / elapsed);
  return 0;
}

int idle(int port, size_t count) {
  SSL_CTX* ctx = clientContext();
  std::vector<std::unique_ptr<Conn>> conns;
  for (size_t i = 0; i < count; ++i) {
    auto c = std::make_unique<Conn>();
    if (!c->open(ctx, port) || !c->echoOnce()) {
      std::fprintf(stderr, "idle: connection %zu failed\n", i);
      return 1;
    }
    conns.push_back(std::move(c));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  auto num = [&](size_t i) { return i < a.size() ? std::atof(a[i].c_str()) : 0.0; };
  if (a.size() == 4 && a[0] == "bulk")
    return bulk(static_cast<int>(num(1)), static_cast<size_t>(num(2)), num(3));
  if (a.size() == 4 && a[0] == "handshakes") {
    return handshakes(static_cast<int>(num(1)), static_cast<size_t>(num(2)), num(3));
  }
  if (a.size() == 4 && a[0] == "requests") {
    return requests(static_cast<int>(num(1)), static_cast<size_t>(num(2)), num(3));
  }
  if (a.size() == 3 && a[0] == "idle") return idle(static_cast<int>(num(1)), static_cast<size_t>(num(2)));
  std::fprintf(stderr,
               "usage: tlsload bulk PORT CONNS SECONDS | handshakes PORT THREADS SECONDS |\n"
               "       requests PORT CONNS SECONDS | idle PORT COUNT\n");
  return 2;
}

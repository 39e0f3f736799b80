// The benchmark's load generator and backend: many connections on a few
// threads, each thread with its own event loop.
//
//   loadgen serve PORT THREADS             backend on 127.0.0.1:PORT
//   loadgen bulk PORT CONNS SECONDS         MB/s sent through CONNS at once
//   loadgen cps PORT CONCURRENCY SECONDS    connect, request, reply, close
//   loadgen requests PORT CONNS SECONDS     100-byte requests and their echo over
//                                           CONNS kept connections, closed loop
//   loadgen latency PORT COUNT              µs per request and reply, kept connection
//   loadgen idle PORT COUNT                 opens COUNT idle connections, prints
//                                           "ready", holds them until stdin closes
//
// A connection's first byte picks what the backend does with it: 'S' reads
// to the end of stream and answers with the byte count (8 bytes, little
// endian); 'E' echoes everything back, that byte included.
//
// bulk, cps and requests print their figure and the CPU seconds the process
// used, so that the benchmark can show that the generator was not the limit;
// it runs several of them side by side and adds the figures up.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"

namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kBulkBuffer = 256 * 1024;
constexpr size_t kEchoBuffer = 16 * 1024;
constexpr size_t kRequest = 64;
constexpr size_t kSmallRequest = 100;

tcp::endpoint target(int port) { return {asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)}; }

void noDelay(tcp::socket& s) {
  asio::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
}

// A fixed set of threads, one event loop each.
class Loops {
 public:
  explicit Loops(size_t n) {
    for (size_t i = 0; i < n; ++i) ctxs_.push_back(std::make_unique<asio::io_context>(1));
  }
  asio::io_context& at(size_t i) { return *ctxs_[i % ctxs_.size()]; }
  size_t size() const { return ctxs_.size(); }
  void run() {
    std::vector<std::thread> threads;
    for (auto& c : ctxs_) threads.emplace_back([c = c.get()] { c->run(); });
    for (auto& t : threads) t.join();
  }
  void runForever() {
    for (auto& c : ctxs_) {
      std::thread([c = c.get()] {
        auto guard = asio::make_work_guard(*c);
        c->run();
      }).detach();
    }
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> ctxs_;
};

awaitable<void> serveOne(tcp::socket s) {
  noDelay(s);
  asio::error_code ec;
  char mode = 0;
  co_await asio::async_read(s, asio::buffer(&mode, 1), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  if (mode == 'S') {
    auto buf = std::make_unique<char[]>(kBulkBuffer);
    uint64_t total = 0;
    for (;;) {
      size_t n = co_await s.async_read_some(asio::buffer(buf.get(), kBulkBuffer),
                                            asio::redirect_error(use_awaitable, ec));
      total += n;
      if (ec) break;
    }
    if (ec != asio::error::eof) co_return;
    co_await asio::async_write(s, asio::buffer(&total, sizeof total),
                               asio::redirect_error(use_awaitable, ec));
  } else {
    auto buf = std::make_unique<char[]>(kEchoBuffer);
    co_await asio::async_write(s, asio::buffer(&mode, 1), asio::redirect_error(use_awaitable, ec));
    while (!ec) {
      size_t n = co_await s.async_read_some(asio::buffer(buf.get(), kEchoBuffer),
                                            asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf.get(), n), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
  }
}

// Each thread accepts on its own descriptor of the one listening socket and
// serves what it accepts, so that no single accepting thread limits the
// connection rate of the direct figures.
awaitable<void> acceptLoop(tcp::acceptor acceptor) {
  for (;;) {
    asio::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serveOne(std::move(s)), asio::detached);
  }
}

int serve(int port, size_t threads) {
  Loops loops(threads);
  asio::io_context main(1);
  tcp::acceptor acceptor(main);
  acceptor.open(tcp::v4());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(target(port));
  acceptor.listen(tcp::acceptor::max_listen_connections);
  for (size_t i = 0; i < loops.size(); ++i) {
    tcp::acceptor own(loops.at(i), tcp::v4(), fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0));
    asio::co_spawn(loops.at(i), acceptLoop(std::move(own)), asio::detached);
  }
  loops.runForever();
  asio::signal_set stop(main, SIGINT, SIGTERM);
  stop.async_wait([&](auto, int) { main.stop(); });
  std::printf("serving\n");
  std::fflush(stdout);
  main.run();
  _exit(0);
}

awaitable<void> bulkOne(int port, Clock::time_point end, std::atomic<uint64_t>& total) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(target(port), use_awaitable);
  auto buf = std::make_unique<char[]>(kBulkBuffer);
  std::memset(buf.get(), 'x', kBulkBuffer);
  buf[0] = 'S';
  co_await asio::async_write(s, asio::buffer(buf.get(), 1), use_awaitable);
  while (Clock::now() < end) {
    co_await asio::async_write(s, asio::buffer(buf.get(), kBulkBuffer), use_awaitable);
  }
  s.shutdown(tcp::socket::shutdown_send);
  uint64_t got = 0;
  co_await asio::async_read(s, asio::buffer(&got, sizeof got), use_awaitable);
  total += got;
}

int bulk(int port, size_t conns, double seconds) {
  Loops loops(std::min<size_t>(conns, 8));
  std::atomic<uint64_t> total{0};
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (size_t i = 0; i < conns; ++i) {
    asio::co_spawn(loops.at(i), bulkOne(port, end, total), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  loops.run();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  report(static_cast<double>(total.load()) / elapsed / 1e6);
  return 0;
}

awaitable<void> cpsOne(int port, Clock::time_point end, std::atomic<uint64_t>& done,
                       std::atomic<uint64_t>& failed) {
  char req[kRequest], rep[kRequest];
  std::memset(req, 'r', sizeof req);
  req[0] = 'E';
  while (Clock::now() < end) {
    tcp::socket s(co_await asio::this_coro::executor);
    asio::error_code ec;
    co_await s.async_connect(target(port), asio::redirect_error(use_awaitable, ec));
    if (!ec) {
      noDelay(s);
      co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(use_awaitable, ec));
    }
    if (!ec) co_await asio::async_read(s, asio::buffer(rep), asio::redirect_error(use_awaitable, ec));
    (ec ? failed : done)++;
  }
}

int cps(int port, size_t concurrency, double seconds) {
  Loops loops(std::min<size_t>(concurrency, 4));
  std::atomic<uint64_t> done{0}, failed{0};
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (size_t i = 0; i < concurrency; ++i) {
    asio::co_spawn(loops.at(i), cpsOne(port, end, done, failed), asio::detached);
  }
  loops.run();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  report(static_cast<double>(done.load()) / elapsed);
  if (failed.load() != 0)
    std::fprintf(stderr, "loadgen: %llu connections failed\n",
                 static_cast<unsigned long long>(failed.load()));
  return 0;
}

awaitable<void> requestsOne(int port, Clock::time_point end, std::atomic<uint64_t>& done) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(target(port), use_awaitable);
  noDelay(s);
  char req[kSmallRequest], rep[kSmallRequest];
  std::memset(req, 'q', sizeof req);
  req[0] = 'E';
  // The mode byte comes back with the first echo.
  co_await asio::async_write(s, asio::buffer(req, 1), use_awaitable);
  co_await asio::async_read(s, asio::buffer(rep, 1), use_awaitable);
  uint64_t n = 0;
  while (Clock::now() < end) {
    co_await asio::async_write(s, asio::buffer(req), use_awaitable);
    co_await asio::async_read(s, asio::buffer(rep), use_awaitable);
    ++n;
  }
  done += n;
}

int requests(int port, size_t conns, double seconds) {
  Loops loops(std::min<size_t>(conns, 2));
  std::atomic<uint64_t> done{0};
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (size_t i = 0; i < conns; ++i) {
    asio::co_spawn(loops.at(i), requestsOne(port, end, done), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  loops.run();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  report(static_cast<double>(done.load()) / elapsed);
  return 0;
}

// Blocking calls on one thread: the figure is the round trip itself.
int latency(int port, size_t count) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[kRequest];
  std::memset(buf, 'l', sizeof buf);
  buf[0] = 'E';
  std::vector<double> us;
  size_t warm = count / 10;
  for (size_t i = 0; i < count + warm; ++i) {
    auto t0 = Clock::now();
    if (write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return 1;
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = read(fd, buf + got, sizeof buf - got);
      if (n <= 0) return 1;
      got += static_cast<size_t>(n);
    }
    if (i >= warm) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
  close(fd);
  return 0;
}

// Opens count connections, each with one byte echoed so that the relay
// behind it is fully set up, then holds them idle.
int idle(int port, size_t count) {
  std::vector<int> fds;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr size_t kWave = 200;
  for (size_t base = 0; base < count; base += kWave) {
    size_t n = std::min(kWave, count - base);
    std::vector<int> wave;
    for (size_t i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || write(fd, "Ex", 2) != 2) {
        std::perror("idle connect");
        return 1;
      }
      wave.push_back(fd);
    }
    for (int fd : wave) {
      char c[2];
      if (recv(fd, c, 2, MSG_WAITALL) != 2) {
        std::fprintf(stderr, "idle: no echo\n");
        return 1;
      }
      fds.push_back(fd);
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  auto num = [&](size_t i) { return i < a.size() ? std::atof(a[i].c_str()) : 0.0; };
  try {
    if (a.size() == 3 && a[0] == "serve") return serve(static_cast<int>(num(1)), static_cast<size_t>(num(2)));
    if (a.size() == 4 && a[0] == "bulk")
      return bulk(static_cast<int>(num(1)), static_cast<size_t>(num(2)), num(3));
    if (a.size() == 4 && a[0] == "cps")
      return cps(static_cast<int>(num(1)), static_cast<size_t>(num(2)), num(3));
    if (a.size() == 4 && a[0] == "requests") {
      return requests(static_cast<int>(num(1)), static_cast<size_t>(num(2)), num(3));
    }
    if (a.size() == 3 && a[0] == "latency")
      return latency(static_cast<int>(num(1)), static_cast<size_t>(num(2)));
    if (a.size() == 3 && a[0] == "idle") return idle(static_cast<int>(num(1)), static_cast<size_t>(num(2)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loadgen: %s\n", e.what());
    return 1;
  }
  std::fprintf(
      stderr,
      "usage: loadgen serve PORT THREADS | bulk PORT CONNS SECONDS | cps PORT CONCURRENCY SECONDS |\n"
      "       requests PORT CONNS SECONDS | latency PORT COUNT | idle PORT COUNT\n");
  return 2;
}

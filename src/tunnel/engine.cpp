#include "tunnel/engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/build.hpp"
#include "console/status.hpp"
#include "tunnel/context.hpp"
#include "tunnel/inherited.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/reload.hpp"
#include "tunnel/stop.hpp"
#include "tunnel/task.hpp"
#include "tunnel/tcp.hpp"
#include "tunnel/tls_client.hpp"
#include "tunnel/tls_leg.hpp"
#include "tunnel/tls_server.hpp"
#include "tunnel/workers.hpp"

namespace ferrulink {

std::atomic<int64_t> gActiveTunnels{0};

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A TLS listener's connection is handed over once the client has sent
// something, or after this long: a silent client holds no descriptor and
// no backend connection meanwhile.
constexpr int kDeferAcceptSeconds = 10;

// Dials that failed for want of descriptors, in every tunnel: each one makes
// the accept loops back off as a failed accept does.
std::atomic<uint32_t> gDialsExhausted{0};

// Out of descriptors or memory: retrying at once would only spin.
bool exhausted(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Whether the client of a pending dial has gone: a reset or an error, or an
// end of stream with nothing before it to pass on. A TLS client cannot end
// its stream before its handshake, so any end of stream counts there; a
// plain client's request followed by a half-close is still relayed.
bool clientLeft(int fd, bool tls) {
  short ev = PollNow(fd, POLLIN | POLLRDHUP);
  if (ev & (POLLERR | POLLHUP | POLLNVAL)) return true;
  if (!(ev & POLLRDHUP)) return false;
  char c;
  return tls || recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Ends when the client leaves (see clientLeft); a reset after a request and
// a half-close, or one found by keep-alive, shows as an error later.
asio::awaitable<void> watchClient(TcpSocket& client, bool tls) {
  while (!clientLeft(client.native_handle(), tls)) {
    // A new event: a client whose request is already here would otherwise
    // wake this loop at once, again and again, until the dial ends.
    asio::error_code ec = co_await WaitEdge(client, asio::socket_base::wait_read);
    if (ec) co_return;  // cancelled, as the race's loser
  }
}

enum class Outcome { kDone, kTimedOut, kClientLeft };

// The one race of a step against its limits: the step's own end, the
// deadline (none: no limit of the program's own) and, when client is set,
// the client's leaving; the others are cancelled and waited for.
asio::awaitable<Outcome> race(asio::awaitable<Err> step, Err& err, Deadline deadline, TcpSocket* client,
                              bool tlsClient) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline.value_or(Clock::time_point::max()));
  // A cancelled timer ends without an exception: the timer loses the race
  // of nearly every connection, and a throw costs an unwinding each time.
  asio::error_code timerEc;
  auto timed = asio::redirect_error(asio::use_awaitable, timerEc);
  if (client) {
    auto first = co_await (std::move(step) || timer.async_wait(timed) || watchClient(*client, tlsClient));
    if (first.index() == 0) err = std::move(std::get<0>(first));
    co_return first.index() == 0 ? Outcome::kDone
    : first.index() == 1         ? Outcome::kTimedOut
                                 : Outcome::kClientLeft;
  }
  auto first = co_await (std::move(step) || timer.async_wait(timed));
  if (first.index() == 0) err = std::move(std::get<0>(first));
  co_return first.index() == 0 ? Outcome::kDone : Outcome::kTimedOut;
}

// The connect side's TLS dial: the TCP connect, then the handshake, the two
// under one limit. handshaking tells which one a time-out cut.
asio::awaitable<Err> connectTls(const TunnelContext& t, const std::string& address,
                                std::optional<TlsLeg>& leg, bool& handshaking) {
  auto ssl = NewClientConn(*t.client, t.tunnel, t.mono);
  if (!ssl) co_return ssl.error();
  TcpSocket socket(CurrentWorker().context());
  if (Err err = co_await DialTcp(address, socket)) co_return err;
  handshaking = true;
  leg.emplace(std::move(socket), std::move(ssl.value()));
  Err err = co_await leg->handshake();
  if (err) {
    CloseLeg(*leg, Close::kAbort, false);
    leg.reset();
  }
  co_return err;
}

// The listen side's handshake, begun only once the client has sent
// something: until then a client holds no TLS state.
asio::awaitable<Err> acceptTls(TcpSocket& client, SSL_CTX* ctx, std::optional<TlsLeg>& leg) {
  if (!(PollNow(client.native_handle(), POLLIN) & POLLIN)) {
    if (asio::error_code ec = co_await WaitEdge(client, asio::socket_base::wait_read))
      co_return SysError("tls", ec.value());
  }
  auto ssl = NewServerConn(ctx);
  if (!ssl) co_return ssl.error();
  leg.emplace(std::move(client), std::move(ssl.value()));
  co_return co_await leg->handshake();
}

// Counts a connection on its worker from its accept to its relay's start.
// Made by the accepting thread, so that the next choice of a worker sees
// it; ends on the connection's worker.
class Counted {
 public:
  explicit Counted(Worker& w) : worker_(&w) { w.relayStarted(); }
  Counted(Counted&& other) noexcept : worker_(std::exchange(other.worker_, nullptr)) {}
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (worker_) worker_->relayEnded();
  }

 private:
  Worker* worker_;
};

// Relays a client connection to an open backend connection; on a TLS
// listener after the client's handshake, which must finish within
// kClientHandshakeLimit. A failed handshake closes both, silently.
template <class Backend>
asio::awaitable<void> serve(TcpSocket client, Backend backend, const TunnelContext& t) {
  if (!t.server) {
    pipeAndClose(TcpLeg{std::move(client)}, std::move(backend));
    co_return;
  }
  std::optional<TlsLeg> leg;
  Err err;
  Outcome o = co_await race(acceptTls(client, t.server.get(), leg), err, Clock::now() + kClientHandshakeLimit,
                            nullptr, true);
  if (o == Outcome::kDone && !err) {
    pipeAndClose(std::move(*leg), std::move(backend));
    co_return;
  }
  CloseLeg(backend, Close::kAbort, false);
  if (leg) {
    CloseLeg(*leg, Close::kAbort, false);
  } else {
    asio::error_code ignored;
    client.close(ignored);
  }
}

// Serves one accepted connection: dials the backend within the tunnel's
// time limit, then hands both connections to the relay, which closes them.
// A failed dial is a warning and closes the client unread. A dial abandoned
// because the client left has not failed: a health check or a port probe
// connects and closes at once, so it ends silently.
asio::awaitable<void> handleConn(TcpSocket client, TunnelRef t, [[maybe_unused]] Counted counted) {
  // No-delay and keep-alive came with the listener's options.
  asio::error_code ignored;
  client.non_blocking(true, ignored);
  const TCPConnect& c = t->tunnel.Connect;
  const bool tlsClient = t->server != nullptr;
  Deadline deadline = DialDeadline(c.Timeout);
  std::string address = JoinHostPort(c.Addr, c.Port);
  Err err;
  Outcome o = Outcome::kTimedOut;
  if (c.ConnectTLS) {
    std::optional<TlsLeg> leg;
    bool handshaking = false;
    if (!deadline || *deadline > Clock::now()) {
      o = co_await race(connectTls(*t, address, leg, handshaking), err, deadline, &client, tlsClient);
    }
    if (o == Outcome::kDone && !err) {
      co_await serve(std::move(client), std::move(*leg), *t);
      co_return;
    }
    if (o == Outcome::kTimedOut) {
      err =
          handshaking ? MakeError("tls handshake with " + address + ": i/o timeout") : DialTimedOut(address);
    }
  } else {
    TcpLeg backend{TcpSocket(CurrentWorker().context())};
    if (!deadline || *deadline > Clock::now()) {
      o = co_await race(DialTcp(address, backend.socket), err, deadline, &client, tlsClient);
    }
    if (o == Outcome::kDone && !err) {
      co_await serve(std::move(client), std::move(backend), *t);
      co_return;
    }
    if (o == Outcome::kTimedOut) err = DialTimedOut(address);
  }
  if (err && exhausted(err->sys)) gDialsExhausted.fetch_add(1, std::memory_order_relaxed);
  CheckError(err, false, -1, t->mono, "Failed to dial to backend server: %s.", {t->label});
  client.close(ignored);
}

// The pause before the next accept when descriptors or memory run out:
// doubling with each such failure, from 5 ms up to a second, and halving
// for each whole second without one, so that a flood at the limit is not
// met with a fresh start after every accept that gets through.
class Backoff {
 public:
  std::chrono::milliseconds next() {
    Clock::time_point now = Clock::now();
    auto calm = std::chrono::duration_cast<std::chrono::seconds>(now - last_).count();
    level_ = calm >= 30 ? 0ms : level_ / (int64_t{1} << calm);
    level_ = std::clamp(level_ * 2, 5ms, 1000ms);
    last_ = now;
    return level_;
  }

 private:
  std::chrono::milliseconds level_{0};
  Clock::time_point last_{};
};

// Descriptors and memory run out for the whole process, not for one
// tunnel: an accept without a free descriptor fails whether a client waits
// or not, so every tunnel's loops fail at once. Their reports are paced
// for the process as one tunnel's pauses are (see Backoff), or each of many
// tunnels would print a warning of its own at every pause.
class ReportPace {
 public:
  bool due(Clock::time_point now) {
    std::lock_guard<std::mutex> hold(m_);
    if (now < until_) return false;
    until_ = now + backoff_.next();
    return true;
  }

 private:
  std::mutex m_;
  Backoff backoff_;
  Clock::time_point until_{};
};

ReportPace gExhaustionReports;

// What the accept loops of one tunnel share: the pause that running out of
// descriptors or memory calls for. The failure that starts a pause
// lengthens it (see Backoff) and is reported, unless another tunnel's
// report is that recent (see ReportPace); the other loops' failures of the
// same moment wait for its end silently. While failures keep coming
// (strained: one within the last kStrain) only the tunnel's first loop
// accepts, so that the warnings and the pauses are those of one loop.
class SharedPause {
 public:
  static constexpr auto kStrain = 2s;

  struct Failure {
    Clock::time_point until;
    bool first;  // this failure started the pause and is to be reported
  };
  Failure fail() {
    std::lock_guard<std::mutex> hold(m_);
    Clock::time_point now = Clock::now();
    lastFail_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    if (now < until_) return {until_, false};
    until_ = now + backoff_.next();
    return {until_, gExhaustionReports.due(now)};
  }
  bool strained() const {
    Clock::rep last = lastFail_.load(std::memory_order_relaxed);
    return last != 0 && Clock::now() - Clock::time_point(Clock::duration(last)) < kStrain;
  }

 private:
  std::mutex m_;  // taken only when descriptors or memory ran out
  Backoff backoff_;
  Clock::time_point until_{};
  std::atomic<Clock::rep> lastFail_{0};  // 0: no failure yet
};

// Accepts for ever on the calling worker, which serves what it accepts
// unless another worker holds fewer connections (see WorkerForAccepted): no
// thread hands every connection to the others. Failures are warnings; when
// descriptors or memory run out, in an accept or in a dial, the tunnel's
// loops pause (see SharedPause), and only the leader accepts until they
// have been calm for a while.
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, TunnelRef t, std::string address,
                                 std::shared_ptr<SharedPause> shared, bool leader) {
  AcceptStop stopping(acceptor);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  Worker& self = CurrentWorker();
  uint32_t dialsExhausted = gDialsExhausted.load(std::memory_order_relaxed);
  for (;;) {
    asio::error_code ec;
    while (!leader && shared->strained()) {
      pause.expires_after(100ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    uint32_t now = gDialsExhausted.load(std::memory_order_relaxed);
    if (now != dialsExhausted) {
      dialsExhausted = now;
      pause.expires_at(shared->fail().until);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    Worker& w = WorkerForAccepted(self);
    TcpSocket socket =
        co_await acceptor.async_accept(w.context(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (AcceptStopped()) co_return;
      bool spent = ec.category() == asio::system_category() && exhausted(ec.value());
      SharedPause::Failure f{};
      if (spent) f = shared->fail();
      if (!spent || f.first) {
        CheckError(MakeError("accept tcp " + address + ": " + ec.message(), ec.value()), false, -1, t->mono,
                   "Failed to build connect from client: %s.", {t->label});
      }
      if (spent) {
        pause.expires_at(f.until);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    asio::co_spawn(w.executor(), handleConn(std::move(socket), CurrentContext(t), Counted(w)),
                   WarnOnEscape{"a connection task"});
  }
}

// Further workers accept on the same listening socket, through a
// descriptor of their own in their own event loops: the accepters - 1
// workers after the tunnel's own (home, its index in the pool), so that
// tunnels with fewer accepters than workers spread over the pool. The
// socket stays one, so no other program can bind the port. A worker whose
// descriptor cannot be made only serves what the others hand it.
void spreadAccepting(tcp::acceptor& listener, const TunnelRef& t, const std::string& address,
                     const std::shared_ptr<SharedPause>& shared, size_t home, size_t accepters) {
  asio::error_code ec;
  tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) return;
  for (size_t i = 1; i < std::min(accepters, WorkerCount()); ++i) {
    Worker& w = WorkerAt(home + i);
    int fd = fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) continue;
    tcp::acceptor own(w.context());
    own.assign(local.protocol(), fd, ec);
    if (ec) {
      close(fd);
      continue;
    }
    asio::co_spawn(w.executor(), acceptLoop(std::move(own), t, address, shared, false),
                   WarnOnEscape{"a tunnel task"});
  }
}

// The tunnel's TLS contexts, then its listener; an error when the listener
// cannot start (a TLS listener without any certificate that loaded, too).
Result<tcp::acceptor> startListener(TunnelContext& t, const std::string& address) {
  if (t.tunnel.Connect.ConnectTLS) {
    auto client = buildClientTls(t.tunnel, t.mono);
    if (!client) return client.error();
    t.client = std::move(client.value());
  }
  if (Count(t.tunnel.Listen.Certs) > 0) {
    auto server = buildServerTls(t.tunnel, t.mono);
    if (!server) return server.error();
    t.server = std::move(server.value());
  }
  const int defer = t.server ? kDeferAcceptSeconds : 0;
  auto passed = TakeListener(CurrentWorker().context(), address, defer);
  Result<tcp::acceptor> listener =
      passed ? std::move(*passed) : ListenTcp(CurrentWorker().context(), address, defer);
  if (listener) RegisterForReload(t);
  return listener;
}

// Counts down once, when the tunnel listens or has failed to, whichever way
// its task goes on or ends.
class Started {
 public:
  explicit Started(std::latch& l) : latch_(&l) {}
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() { done(); }
  void done() {
    if (latch_) latch_->count_down();
    latch_ = nullptr;
  }

 private:
  std::latch* latch_;
};

// One tunnel for the life of the process: builds its TLS contexts (which
// checks the connect side's custom settings), listens, and accepts.
// Returns only when the listener failed.
asio::awaitable<void> initTunnel(Tunnel tunnel, bool mono, std::latch& ready, size_t home, size_t accepters) {
  Started started(ready);
  auto t = std::make_shared<TunnelContext>();
  t->tunnel = std::move(tunnel);
  t->label = t->tunnel.Name();
  t->mono = mono;
  std::string address = JoinHostPort(t->tunnel.Listen.Addr, t->tunnel.Listen.Port);
  Result<tcp::acceptor> acceptor = startListener(*t, address);
  if (CheckError(acceptor.err(), false, -1, mono, "Failed to start tunnel: %s.", {t->label})) {
    if (gActiveTunnels.fetch_sub(1) == 1) OutputError(true, 4, mono, "No tunnels were activated.");
    co_return;
  }
  started.done();
  auto shared = std::make_shared<SharedPause>();
  spreadAccepting(acceptor.value(), t, address, shared, home, accepters);
  co_await acceptLoop(std::move(acceptor.value()), std::move(t), std::move(address), std::move(shared), true);
}

// The process's descriptor limit (raised to the hard one at start-up).
uint64_t fileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return lim.rlim_cur;
}

}  // namespace

size_t AcceptersPerTunnel(size_t tunnels, size_t workers, uint64_t fileLimit) {
  if (tunnels == 0 || workers <= 1) return 1;
  uint64_t each = fileLimit / kAcceptShare / tunnels;
  return static_cast<size_t>(std::clamp<uint64_t>(each, 1, workers));
}

void StartTunnels(const std::vector<Tunnel>& tunnels, bool mono) {
  if (tunnels.empty()) return;
  StartWorkers(mono);
  const size_t accepters = AcceptersPerTunnel(tunnels.size(), WorkerCount(), fileLimit());
  std::latch ready(static_cast<std::ptrdiff_t>(tunnels.size()));
  for (size_t i = 0; i < tunnels.size(); ++i) {
    asio::co_spawn(WorkerAt(i).executor(), initTunnel(tunnels[i], mono, ready, i, accepters),
                   WarnOnEscape{"a tunnel task"});
  }
  ready.wait();
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

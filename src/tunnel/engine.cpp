#include "tunnel/engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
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
#include "base/memory.hpp"
#include "console/status.hpp"
#include "ferrulink_platform.h"
#include "tunnel/conn_log.hpp"
#include "tunnel/context.hpp"
#include "tunnel/inherited.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/metrics.hpp"
#include "tunnel/pace.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/reload.hpp"
#include "tunnel/stop.hpp"
#include "tunnel/task.hpp"
#include "tunnel/tcp.hpp"
#include "tunnel/tls_client.hpp"
#include "tunnel/tls_leg.hpp"
#include "tunnel/tls_server.hpp"
#include "tunnel/workers.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 pairs asio's coroutine frames' operator delete with the
// ::operator new its recycling allocator falls back on, and calls it a
// mismatch: the frame's delete is the one that frees those.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ferrulink {

std::atomic<int64_t> gActiveTunnels{0};

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- what the stages share ----

// A TLS listener's connection is handed over once the client has sent
// something, or after this long: a silent client holds no descriptor and
// no backend connection meanwhile.
constexpr int kDeferAcceptSeconds = 10;

// Dials that failed for want of descriptors, in every tunnel: each one makes
// the accept loops back off as a failed accept does.
std::atomic<uint32_t> gDialsExhausted{0};

// Out of descriptors or memory: retrying at once would only spin.
bool exhausted(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

enum class Outcome { kDone, kTimedOut, kClientLeft };

// Counts a connection on its worker from its accept to its relay's start.
// Made by the accepting thread, so that the next choice of a worker sees
// it; ends on the connection's worker.
class Counted {
 public:
  explicit Counted(Worker& w) : worker_(&w) { w.connectionStarted(); }
  Counted(Counted&& other) noexcept : worker_(std::exchange(other.worker_, nullptr)) {}
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (worker_) worker_->connectionEnded();
  }

 private:
  Worker* worker_;
};

// Descriptors and memory run out for the whole process, not for one
// tunnel: an accept without a free descriptor fails whether a client waits
// or not, so every tunnel's loops fail at once. Their reports are paced
// for the process as one tunnel's pauses are (see Backoff), or each of many
// tunnels would print a warning of its own at every pause.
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

// A warning of the accept loop that cannot be built for want of memory is
// dropped, never the loop.
template <class F>
void quietly(F&& report) noexcept {
  try {
    report();
  } catch (...) {
  }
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

// Ends what a connection holds when it never reaches its relay, each part
// in the order given: a leg is cut (a TLS peer gets its alert first, see
// CloseLeg; a TCP one a reset, so that it takes nothing for a whole
// stream), a bare client socket, which has sent nothing, is closed.
void closePart(TcpSocket& s) {
  asio::error_code ignored;
  s.close(ignored);
}

void closePart(TcpLeg& leg) { CloseLeg(leg, Close::kAbort, false); }

void closePart(TlsLeg& leg) { CloseLeg(leg, Close::kAbort, false); }

void closePart(std::optional<TlsLeg>& leg) {
  if (leg) closePart(*leg);
  leg.reset();
}

template <class... Parts>
void closeUnrelayed(Parts&... parts) {
  (closePart(parts), ...);
}

// The process's descriptor limit (raised to the hard one at start-up).
uint64_t fileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return lim.rlim_cur;
}

// ---- a connection's stages, in the order it meets them (docs/architecture.md,
// "Life of a connection"), and defined below in the same order ----

asio::awaitable<void> initTunnel(Tunnel tunnel, bool mono, std::latch& ready, size_t home, size_t accepters);
Err configureProxy(TunnelContext& t);
Result<tcp::acceptor> startListener(TunnelContext& t, const std::string& address);
void spreadAccepting(tcp::acceptor& listener, const TunnelRef& t, const std::string& address,
                     const std::shared_ptr<SharedPause>& shared, size_t home, size_t accepters);
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, TunnelRef t, std::string address,
                                 std::shared_ptr<SharedPause> shared, bool leader);
asio::awaitable<void> handleConn(TcpSocket client, TunnelRef t, [[maybe_unused]] Counted counted,
                                 LimitSlot slot, std::unique_ptr<ConnRecord> rec);
asio::awaitable<bool> admitProxy(TcpSocket& client, const TunnelContext& t, ProxyHeader& addresses,
                                 std::string& from, std::unique_ptr<ConnRecord>& rec);
void startRecord(const TunnelContext& t, ConnRecord* rec, TcpSocket& client, const std::string& backend,
                 const std::string& from);
asio::awaitable<bool> greet(TcpSocket& client, const TunnelContext& t, std::optional<TlsLeg>& leg,
                            std::unique_ptr<ConnRecord>& rec, TlsFacts* facts, bool first);
asio::awaitable<Outcome> race(asio::awaitable<Err> step, Err& err, Deadline deadline, TcpSocket* client,
                              bool tlsClient);
struct RaceState;
void watchClient(const std::shared_ptr<RaceState>& state, TcpSocket& client, bool tls);
bool clientLeft(int fd, bool tls);
asio::awaitable<Err> dialBackend(const std::string& address, const std::string& proxy, TcpSocket& socket);
asio::awaitable<Err> connectTls(const TunnelContext& t, const std::string& address, const std::string& proxy,
                                std::optional<TlsLeg>& leg, bool& handshaking, TlsFacts* facts,
                                const PassedOn* passed);
template <class Backend>
asio::awaitable<void> serve(TcpSocket client, std::optional<TlsLeg> greeted, Backend backend,
                            const TunnelContext& t, std::unique_ptr<ConnRecord> rec, LimitSlot slot);
asio::awaitable<Err> acceptTls(TcpSocket& client, SSL_CTX* ctx, std::optional<TlsLeg>& leg, TlsFacts* facts);
RelayBounds relayBounds(const TunnelContext& t, LimitSlot slot);

}  // namespace

void StartTunnels(const std::vector<Tunnel>& tunnels, bool mono) {
  if (tunnels.empty()) return;
  if (Err err = StartWorkers(mono)) {
    // Without an event loop no tunnel can listen: each fails as a listener
    // that cannot start, and the last ends the process.
    for (const Tunnel& tunnel : tunnels) {
      Warn(err, mono, "Failed to start tunnel: %s.", {tunnel.Name()});
      if (gActiveTunnels.fetch_sub(1) == 1) Fatal(4, mono, "No tunnels were activated.");
    }
    return;
  }
  const size_t accepters = AcceptersPerTunnel(tunnels.size(), WorkerCount(), fileLimit());
  std::latch ready(static_cast<std::ptrdiff_t>(tunnels.size()));
  for (size_t i = 0; i < tunnels.size(); ++i) {
    asio::co_spawn(WorkerAt(i).executor(), initTunnel(tunnels[i], mono, ready, i, accepters),
                   WarnOnEscape{"a tunnel task"});
  }
  ready.wait();
}

size_t AcceptersPerTunnel(size_t tunnels, size_t workers, uint64_t fileLimit) {
  if (tunnels == 0 || workers <= 1) return 1;
  uint64_t each = fileLimit / kAcceptShare / tunnels;
  return static_cast<size_t>(std::clamp<uint64_t>(each, 1, workers));
}

namespace {

// One tunnel for the life of the process: builds its TLS contexts (which
// checks the connect side's custom settings), listens, and accepts.
// Returns only when the listener failed.
asio::awaitable<void> initTunnel(Tunnel tunnel, bool mono, std::latch& ready, size_t home, size_t accepters) {
  Started started(ready);
  auto t = std::make_shared<TunnelContext>();
  t->tunnel = std::move(tunnel);
  t->index = home;
  t->label = t->tunnel.Name();
  t->backend = JoinHostPort(t->tunnel.Connect.Addr, t->tunnel.Connect.Port);
  t->mono = mono;
  std::string address = JoinHostPort(t->tunnel.Listen.Addr, t->tunnel.Listen.Port);
  Err proxyErr = configureProxy(*t);
  Result<tcp::acceptor> acceptor =
      proxyErr ? Result<tcp::acceptor>(*proxyErr) : SysError("listen tcp " + address, ENOMEM);
  if (!proxyErr) {
    try {
      acceptor = startListener(*t, address);
    } catch (const std::bad_alloc&) {
      // The error made above stands: memory ran out building the tunnel.
    }
  }
  if (Warn(acceptor.err(), mono, "Failed to start tunnel: %s.", {t->label})) {
    if (gActiveTunnels.fetch_sub(1) == 1) Fatal(4, mono, "No tunnels were activated.");
    co_return;
  }
  started.done();
  if (auto max = t->tunnel.Listen.MaxConnections; max && *max > 0) {
    t->limit = ConnLimit::make(*max, t->label, mono);
  }
  auto shared = std::make_shared<SharedPause>();
  spreadAccepting(acceptor.value(), t, address, shared, home, accepters);
  co_await acceptLoop(std::move(acceptor.value()), std::move(t), std::move(address), std::move(shared), true);
}

// The tunnel's PROXY settings; an error stops the tunnel as a listener's does.
Err configureProxy(TunnelContext& t) {
  auto settings = ParseProxySettings(t.tunnel);
  if (!settings) return settings.error();
  t.proxy = std::move(settings.value());
  return std::nullopt;
}

// The tunnel's TLS contexts, then its listener; an error when the listener
// cannot start (a TLS listener without any certificate that loaded, too).
Result<tcp::acceptor> startListener(TunnelContext& t, const std::string& address) {
  if (t.tunnel.Connect.ConnectTLS) {
    auto client = BuildClientTls(t.tunnel, t.mono);
    if (!client) return client.error();
    t.client = std::move(client.value());
  }
  if (Count(t.tunnel.Listen.Certs) > 0) {
    auto server = BuildServerTls(t.tunnel, t.mono);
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

// Accepts for ever on the calling worker, which serves what it accepts
// unless another worker holds fewer connections (see WorkerForAccepted): no
// thread hands every connection to the others. Failures are warnings; when
// descriptors or memory run out, in an accept, in a dial or in any task,
// the tunnel's loops pause (see SharedPause), and only the leader accepts
// until they have been calm for a while. No connection is taken on while
// the memory reserve is spent and cannot be made again.
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, TunnelRef t, std::string address,
                                 std::shared_ptr<SharedPause> shared, bool leader) {
  AcceptStop stopping(acceptor);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  Worker& self = CurrentWorker();
  uint32_t dialsExhausted = gDialsExhausted.load(std::memory_order_relaxed);
  uint32_t shortages = MemoryShortages();
  // The connections lost to memory since the last report, with the pause
  // that they start.
  auto reportLost = [&t] {
    if (int64_t lost = TakeLostToMemory()) {
      quietly([&] { Warn(t->mono, "Connections ended for want of memory: %d.", {lost}); });
    }
  };
  // Made before the accept, which writes the client's address into it.
  std::unique_ptr<ConnRecord> rec;
  for (;;) {
    asio::error_code ec;
    try {
      while (!leader && shared->strained()) {
        pause.expires_after(100ms);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      uint32_t now = gDialsExhausted.load(std::memory_order_relaxed);
      uint32_t shortNow = MemoryShortages();
      if (now != dialsExhausted || shortNow != shortages) {
        dialsExhausted = now;
        shortages = shortNow;
        SharedPause::Failure f = shared->fail();
        if (f.first) reportLost();
        pause.expires_at(f.until);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // At the tunnel's limit of connections the loop waits here.
      if (t->limit) co_await t->limit->admit();
      // The place taken, given back unless a connection takes it over.
      LimitSlot slot(t->limit);
      if (!EnsureMemoryReserve()) {
        ec = asio::error::no_memory;
      } else {
        Worker& w = WorkerForAccepted(self);
        if (!rec && (ConnLogOn() || MetricsOn())) rec = std::make_unique<ConnRecord>();
        TcpSocket socket = co_await AcceptTcp(acceptor, w.context(), ec, rec ? &rec->peer : nullptr);
        if (!ec) {
          CountAccepted(t->index);
          std::unique_ptr<ConnRecord> taken = std::exchange(rec, nullptr);
          asio::co_spawn(
              w.executor(),
              handleConn(std::move(socket), CurrentContext(t), Counted(w), std::move(slot), std::move(taken)),
              WarnOnEscape{"a connection task"});
          continue;
        }
        if (AcceptStopped()) co_return;
      }
    } catch (const std::bad_alloc&) {
      // The accepted socket, if any, closed as it went.
      ec = asio::error::no_memory;
    }
    bool spent = &ec.category() == &asio::system_category() && exhausted(ec.value());  // see netError
    SharedPause::Failure f{};
    if (spent) f = shared->fail();
    if (!spent || f.first) {
      quietly([&] {
        Warn(MakeError("accept tcp " + address + ": " + ec.message(), ec.value()), t->mono,
             "Failed to build connect from client: %s.", {t->label});
      });
      if (spent) reportLost();
    }
    if (spent) {
      shortages = MemoryShortages();  // this failure's pause covers those of the moment
      pause.expires_at(f.until);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

// Serves one accepted connection: dials the backend within the tunnel's
// time limit, then hands both connections to the relay, which closes them.
// A failed dial is a warning and closes the client unread. A dial abandoned
// because the client left has not failed: a health check or a port probe
// connects and closes at once, so it ends silently. With handshake-first a
// TLS client's handshake comes before the dial instead of after it.
asio::awaitable<void> handleConn(TcpSocket client, TunnelRef t, [[maybe_unused]] Counted counted,
                                 LimitSlot slot, std::unique_ptr<ConnRecord> rec) {
  // No-delay and keep-alive came with the listener's options.
  asio::error_code ignored;
  if (!client.non_blocking()) client.non_blocking(true, ignored);
  ProxyHeader addresses;
  std::string from;
  if (t->proxy.accept || t->proxy.send) {
    if (!co_await admitProxy(client, *t, addresses, from, rec)) co_return;
  }
  const TCPConnect& c = t->tunnel.Connect;
  const std::string& address = t->backend;
  startRecord(*t, rec.get(), client, address, from);
  // The client's leg once its handshake came first: a client that fails it
  // never reaches the backend, and the backend learns what it agreed.
  std::optional<TlsLeg> greeted;
  TlsFacts own;
  TlsFacts* agreed = &own;
  if (t->server && t->tunnel.Listen.HandshakeFirst.value_or(false)) {
    if (TlsFacts* logged = FactsFor(rec.get(), true)) agreed = logged;
    if (!co_await greet(client, *t, greeted, rec, agreed, true)) {
      closeUnrelayed(greeted, client);
      co_return;
    }
  }
  ProxyTls tlvs = greeted ? ProxyTlsOf(*agreed) : ProxyTls{};
  std::string proxy =
      t->proxy.send ? ProxyHeaderFor(addresses, t->proxy.send, greeted ? &tlvs : nullptr) : "";
  PassedOn passed = greeted ? PassedOn{agreed->alpn, agreed->sni} : PassedOn{};
  // A client past its handshake may have sent its request and ended its
  // stream: only an end with nothing before it is its leaving.
  TcpSocket& watched = greeted ? greeted->socket : client;
  const bool tlsClient = t->server != nullptr && !greeted;
  Deadline deadline = DialDeadline(c.Timeout);
  Clock::time_point began = Clock::now();
  Err err;
  Outcome o = Outcome::kTimedOut;
  bool handshaking = false;
  if (c.ConnectTLS) {
    std::optional<TlsLeg> leg;
    if (!deadline || *deadline > Clock::now()) {
      o = co_await race(connectTls(*t, address, proxy, leg, handshaking, FactsFor(rec.get(), false),
                                   greeted ? &passed : nullptr),
                        err, deadline, &watched, tlsClient);
    }
    if (o == Outcome::kDone && !err) {
      if (rec) CountDial(t->index, Clock::now() - began, false);
      co_await serve(std::move(client), std::move(greeted), std::move(*leg), *t, std::move(rec),
                     std::move(slot));
      co_return;
    }
    if (o == Outcome::kTimedOut) {
      err =
          handshaking ? MakeError("tls handshake with " + address + ": i/o timeout") : DialTimedOut(address);
    }
  } else {
    TcpLeg backend{TcpSocket(CurrentWorker().context())};
    if (!deadline || *deadline > Clock::now()) {
      o = co_await race(dialBackend(address, proxy, backend.socket), err, deadline, &watched, tlsClient);
    }
    if (o == Outcome::kDone && !err) {
      if (rec) CountDial(t->index, Clock::now() - began, false);
      co_await serve(std::move(client), std::move(greeted), std::move(backend), *t, std::move(rec),
                     std::move(slot));
      co_return;
    }
    if (o == Outcome::kTimedOut) err = DialTimedOut(address);
  }
  if (err && exhausted(err->sys)) gDialsExhausted.fetch_add(1, std::memory_order_relaxed);
  Warn(err, t->mono, "Failed to dial to backend server: %s.", {t->label});
  closeUnrelayed(greeted, client);
  if (rec) {
    if (o != Outcome::kClientLeft) CountDial(t->index, Clock::now() - began, true);
    rec->end = o == Outcome::kClientLeft ? Ending::kClient
               : o == Outcome::kTimedOut ? Ending::kTimeout
               : handshaking             ? Ending::kHandshake
                                         : Ending::kDial;
    if (err) rec->reason = err->text;
    FinishConn(std::move(rec));
  }
}

// The listen side's PROXY header, read before the backend is dialled, and
// the addresses of the header for the backend. A client of an untrusted
// network, or whose header is refused, is closed unread and never reaches
// the backend.
asio::awaitable<bool> admitProxy(TcpSocket& client, const TunnelContext& t, ProxyHeader& addresses,
                                 std::string& from, std::unique_ptr<ConnRecord>& rec) {
  ProxyHeader& h = addresses;
  h = ConnectionAddresses(client);
  if (t.proxy.accept) {
    Err err;
    auto peer = PeerAddress(client);
    if (!peer || !InAnyNetwork(*peer, t.proxy.from)) {
      err = MakeError("not a trusted PROXY source");
    } else {
      Outcome o = co_await race(ReadProxyHeader(client, t.proxy.accept, h), err,
                                Clock::now() + kProxyHeaderLimit, nullptr, false);
      if (o == Outcome::kTimedOut) err = MakeError("no whole PROXY header in time");
    }
    if (err) {
      // An empty text: the client left before sending anything.
      if (!err->text.empty()) ReportProxyRefusal(client, t.label, t.mono, *err);
      if (rec) {
        startRecord(t, rec.get(), client, t.backend, "");
        rec->end = err->text.empty() ? Ending::kClient : Ending::kPolicy;
        rec->reason = err->text;
        FinishConn(std::move(rec));
      }
      closeUnrelayed(client);
      co_return false;
    }
  }
  if (t.proxy.accept && h.family != 0) from = JoinHostPort(IpText(h.source, h.family), h.sourcePort);
  co_return true;
}

// Fills in the facts of a connection for its log line and the metrics; rec
// is made only while one of them is on.
// from: the client's address as a PROXY header gave it, if one did.
void startRecord(const TunnelContext& t, ConnRecord* rec, TcpSocket& client, const std::string& backend,
                 const std::string& from) {
  if (!rec) return;
  rec->tunnel = t.index;
  rec->label = &t.label;
  rec->start = Clock::now();
  rec->wallStart = std::chrono::system_clock::now();
  if (!ConnLogOn()) return;
  if (!from.empty()) {
    rec->client = from;
  } else {
    asio::error_code ec;
    // The accept gave the address where the system returns it.
    tcp::endpoint peer = rec->peer.port() != 0 ? rec->peer : client.remote_endpoint(ec);
    if (!ec) rec->client = AddressText(peer);
  }
  rec->backend = backend;
  if (ConnLogStarts()) PushConnLine(FormatStartLine(*rec), false);
}

// The listen side's handshake, which must end within kClientHandshakeLimit;
// its facts go to facts. False: it failed, silently; rec is finished and
// the caller closes what the connection holds. first: before the dial, where
// a client that ends its stream has left, as from a dial (a health check
// connects and closes), and has not failed a handshake.
asio::awaitable<bool> greet(TcpSocket& client, const TunnelContext& t, std::optional<TlsLeg>& leg,
                            std::unique_ptr<ConnRecord>& rec, TlsFacts* facts, bool first) {
  Err err;
  Clock::time_point began = Clock::now();
  Outcome o = co_await race(acceptTls(client, t.server.get(), leg, facts), err, began + kClientHandshakeLimit,
                            nullptr, true);
  const bool left = first && o == Outcome::kDone && err && leg && leg->channel.peerEnded();
  if (rec && !left) CountHandshake(t.index, Clock::now() - began, err, o == Outcome::kTimedOut);
  if (o == Outcome::kDone && !err) co_return true;
  if (rec) {
    rec->end = left ? Ending::kClient : o == Outcome::kTimedOut ? Ending::kTimeout : Ending::kHandshake;
    rec->reason = o == Outcome::kTimedOut ? "tls handshake: i/o timeout" : err && !left ? err->text : "";
    FinishConn(std::move(rec));
  }
  co_return false;
}

// What a race shares with its timer's and its watch's handlers, which may
// run after it has ended.
struct RaceState {
  asio::cancellation_signal stopStep, stopWatch;
  Outcome winner = Outcome::kDone;  // until the timer or the watch wins
  bool over = false;                // the step has ended
  bool watching = false;            // the watch's wait is queued

  void win(Outcome o) {
    if (over || winner != Outcome::kDone) return;
    winner = o;
    stopStep.emit(asio::cancellation_type::all);
  }
};

// The one race of a step against its limits: the step's own end, the
// deadline (none: no limit of the program's own) and, when client is set,
// the client's leaving. A step that loses is cancelled and waited for; the
// timer and the watch are cancelled and may end after the race.
asio::awaitable<Outcome> race(asio::awaitable<Err> step, Err& err, Deadline deadline, TcpSocket* client,
                              bool tlsClient) {
  // Starting the race allocates where a failure cannot be taken back: while
  // the memory reserve cannot be made whole, the connection ends here.
  if (!EnsureMemoryReserve()) throw std::bad_alloc();
  if (client && clientLeft(client->native_handle(), tlsClient)) co_return Outcome::kClientLeft;
  // The step is the one coroutine: the time limit and the watch are plain
  // handlers (asio's || spawned a coroutine for each and a group for them).
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RaceState>();
  asio::steady_timer timer(ex);
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([state](const asio::error_code& ec) {
      if (!ec) state->win(Outcome::kTimedOut);
    });
  }
  if (client) watchClient(state, *client, tlsClient);
  auto [escaped, result] =
      co_await asio::co_spawn(ex, std::move(step),
                              asio::bind_cancellation_slot(
                                  state->stopStep.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  state->over = true;
  if (deadline) timer.cancel();
  if (state->watching) state->stopWatch.emit(asio::cancellation_type::all);
  // A step that lost ended as it was cancelled: what it says is no news.
  if (state->winner != Outcome::kDone) co_return state->winner;
  if (escaped) std::rethrow_exception(escaped);
  err = std::move(result);
  co_return Outcome::kDone;
}

// Wins the race when the client leaves (see clientLeft); a reset after a
// request and a half-close, or one found by keep-alive, shows as an error
// later. Only a new event wakes it: a client whose request is already here
// would otherwise wake it at once, again and again, until the dial ends.
void watchClient(const std::shared_ptr<RaceState>& state, TcpSocket& client, bool tls) {
  state->watching = true;
  edge::Start(client, asio::socket_base::wait_read,
              asio::bind_cancellation_slot(state->stopWatch.slot(),
                                           [state, &client, tls](const asio::error_code& ec) {
                                             state->watching = false;
                                             // The op is gone; its cancellation handler must go with it.
                                             state->stopWatch.slot().clear();
                                             // Once the race is over the client may be another's.
                                             if (ec || state->over) return;
                                             if (clientLeft(client.native_handle(), tls)) {
                                               state->win(Outcome::kClientLeft);
                                             } else {
                                               watchClient(state, client, tls);
                                             }
                                           }));
}

// Whether the client of a pending dial has gone: a reset or an error, or an
// end of stream with nothing before it to pass on. A TLS client cannot end
// its stream before its handshake, so any end of stream counts there; a
// plain client's request followed by a half-close is still relayed.
bool clientLeft(int fd, bool tls) {
#if FERRULINK_HAVE_POLLRDHUP
  short ev = PollNow(fd, POLLIN | POLLRDHUP);
  if (ev & (POLLERR | POLLHUP | POLLNVAL)) return true;
  if (!(ev & POLLRDHUP)) return false;
  char c;
  return tls || recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#else
  // Without POLLRDHUP an end of stream shows only with nothing before it;
  // a TLS client that sent and then left is found by its handshake.
  (void)tls;
  short ev = PollNow(fd, POLLIN);
  if (ev & (POLLERR | POLLHUP | POLLNVAL)) return true;
  if (!(ev & POLLIN)) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#endif
}

// The backend's TCP connection, with the PROXY header (if any) as its first
// bytes, before a TLS ClientHello.
asio::awaitable<Err> dialBackend(const std::string& address, const std::string& proxy, TcpSocket& socket) {
  if (Err err = co_await DialTcp(address, socket)) co_return err;
  if (proxy.empty()) co_return std::nullopt;
  Err err = co_await SendAll(socket, proxy);
  if (err) {
    asio::error_code ignored;
    socket.close(ignored);
    co_return MakeError("write tcp " + address + ": " + err->text.substr(err->text.find(": ") + 2), err->sys);
  }
  co_return std::nullopt;
}

// The connect side's TLS dial: the TCP connect, then the handshake, the two
// under one limit. handshaking tells which one a time-out cut.
asio::awaitable<Err> connectTls(const TunnelContext& t, const std::string& address, const std::string& proxy,
                                std::optional<TlsLeg>& leg, bool& handshaking, TlsFacts* facts,
                                const PassedOn* passed) {
  auto ssl = NewClientConn(*t.client, t.tunnel, t.mono, passed);
  if (!ssl) co_return ssl.error();
  TcpSocket socket(CurrentWorker().context());
  if (Err err = co_await dialBackend(address, proxy, socket)) co_return err;
  handshaking = true;
  leg.emplace(std::move(socket), std::move(ssl.value()));
  leg->channel.recordFacts(facts);
  Err err = co_await leg->handshake();
  if (err) closeUnrelayed(leg);
  co_return err;
}

// Relays a client connection to an open backend connection; on a TLS
// listener after the client's handshake (greet), unless it came first
// (greeted). A failed handshake closes both, silently.
template <class Backend>
asio::awaitable<void> serve(TcpSocket client, std::optional<TlsLeg> greeted, Backend backend,
                            const TunnelContext& t, std::unique_ptr<ConnRecord> rec, LimitSlot slot) {
  if (!t.server) {
    pipeAndClose(TcpLeg{std::move(client)}, std::move(backend), std::move(rec),
                 relayBounds(t, std::move(slot)));
    co_return;
  }
  std::optional<TlsLeg>& leg = greeted;
  if (leg || co_await greet(client, t, leg, rec, FactsFor(rec.get(), true), false)) {
    pipeAndClose(std::move(*leg), std::move(backend), std::move(rec), relayBounds(t, std::move(slot)));
    co_return;
  }
  closeUnrelayed(backend, leg, client);  // the client's socket is the leg's once it has one
}

// The listen side's handshake, begun only once the client has sent
// something: until then a client holds no TLS state.
asio::awaitable<Err> acceptTls(TcpSocket& client, SSL_CTX* ctx, std::optional<TlsLeg>& leg, TlsFacts* facts) {
  if (!(PollNow(client.native_handle(), POLLIN) & POLLIN)) {
    if (asio::error_code ec = co_await WaitEdge(client, asio::socket_base::wait_read))
      co_return SysError("tls", ec.value());
  }
  auto ssl = NewServerConn(ctx);
  if (!ssl) co_return ssl.error();
  leg.emplace(std::move(client), std::move(ssl.value()));
  leg->channel.recordFacts(facts);
  co_return co_await leg->handshake();
}

// What a relay of t takes from its tunnel's optional bounds.
RelayBounds relayBounds(const TunnelContext& t, LimitSlot slot) {
  return {static_cast<uint32_t>(std::max(0, t.tunnel.Connect.IdleTimeout.value_or(0))), std::move(slot)};
}

}  // namespace

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

#include "tunnel/engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "base/build.hpp"
#include "base/options.hpp"
#include "console/status.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/tcp.hpp"
#include "tunnel/tls_client.hpp"
#include "tunnel/tls_leg.hpp"
#include "tunnel/tls_server.hpp"
#include "tunnel/workers.hpp"

namespace ferrulink {

std::atomic<int64_t> gActiveTunnels{0};

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Copies of a tunnel record share their texts: nothing changes them after
// start-up.
using TunnelRef = std::shared_ptr<const Tunnel>;

// A tunnel's TLS contexts, built once when it starts.
struct TunnelTls {
  SslCtxPtr server;
  std::optional<ClientTls> client;
};
using TlsRef = std::shared_ptr<const TunnelTls>;

// The connect side's TLS dial: the TCP connect and the handshake share the
// one time limit; the TCP connection is closed again when the handshake fails.
asio::awaitable<Result<TlsLeg>> dialTls(const ClientTls& tls, const Tunnel& t, const std::string& address,
                                        Deadline deadline) {
  auto ssl = NewClientConn(tls, t, gOptions.Mono);
  if (!ssl) co_return ssl.error();
  TcpSocket socket(CurrentWorker().context());
  if (Err err = co_await DialTcp(address, deadline, socket)) co_return *err;
  TlsLeg leg(std::move(socket), std::move(ssl.value()));
  Err err;
  if (deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(CurrentWorker().context());
    timer.expires_at(*deadline);
    auto first = co_await (leg.handshake() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) {
      err = std::get<0>(first);
    } else {
      err = MakeError("tls handshake with " + address + ": i/o timeout");
    }
  } else {
    err = co_await leg.handshake();
  }
  if (err) {
    leg.close();
    co_return *err;
  }
  co_return std::move(leg);
}

// Out of descriptors or memory: retrying at once would only spin.
bool exhausted(const asio::error_code& ec) {
  int e = ec.value();
  return ec.category() == asio::system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

// Serves one accepted connection: dials the backend within the tunnel's
// time limit, then hands both connections to the relay, which closes them.
// A failed dial is a warning and closes the client unread.
template <class ClientLeg>
asio::awaitable<void> handleConn(ClientLeg client, TunnelRef t, TlsRef tls) {
  // No-delay and keep-alive came with the listener's options.
  asio::error_code ignored;
  client.lowest().non_blocking(true, ignored);
  const TCPConnect& c = t->Connect;
  Deadline deadline = DialDeadline(c.Timeout);
  std::string address = JoinHostPort(c.Addr, c.Port);
  TcpLeg backend{TcpSocket(CurrentWorker().context())};
  Err err;
  if (c.ConnectTLS) {
    auto leg = co_await dialTls(*tls->client, *t, address, deadline);
    if (leg) {
      pipeAndClose(std::move(client), std::move(leg.value()));
      co_return;
    }
    err = leg.error();
  } else {
    err = co_await DialTcp(address, deadline, backend.socket);
  }
  if (CheckError(err, false, -1, gOptions.Mono, "Failed to dial to backend server: %s.", {t->Name()})) {
    client.close();
    co_return;
  }
  pipeAndClose(std::move(client), std::move(backend));
}

// Accepts for ever, handing each connection to the next worker. Failures
// are warnings; when descriptors or memory run out the retries back off
// (a few milliseconds, doubling up to a second) until an accept succeeds.
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, TunnelRef t, TlsRef tls, std::string address) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    Worker& w = NextWorker();
    asio::error_code ec;
    TcpSocket socket = co_await acceptor.async_accept(w.context(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      CheckError(MakeError("accept tcp " + address + ": " + ec.message(), ec.value()), false, -1,
                 gOptions.Mono, "Failed to build connect from client: %s.", {t->Name()});
      if (exhausted(ec)) {
        backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    backoff = 0ms;
    if (tls->server) {
      // The handshake waits for the relay's first read or write.
      auto ssl = NewServerConn(tls->server.get());
      if (!ssl) continue;  // the socket closes with it
      asio::co_spawn(w.executor(), handleConn(TlsLeg(std::move(socket), std::move(ssl.value())), t, tls),
                     WarnOnEscape{"a connection task"});
    } else {
      asio::co_spawn(w.executor(), handleConn(TcpLeg{std::move(socket)}, t, tls),
                     WarnOnEscape{"a connection task"});
    }
  }
}

// The tunnel's TLS contexts, then its listener; an error when the listener
// cannot start (a TLS listener without any certificate that loaded, too).
Result<tcp::acceptor> startListener(const Tunnel& t, TunnelTls& tls, const std::string& address) {
  if (t.Connect.ConnectTLS) {
    auto client = buildClientTls(t, gOptions.Mono);
    if (!client) return client.error();
    tls.client = std::move(client.value());
  }
  if (Count(t.Listen.Certs) > 0) {
    auto server = buildServerTls(t, gOptions.Mono);
    if (!server) return server.error();
    tls.server = std::move(server.value());
  }
  return ListenTcp(CurrentWorker().context(), address);
}

// One tunnel for the life of the process: builds its TLS contexts (which
// checks the connect side's custom settings), listens, and accepts.
// Returns only when the listener failed.
asio::awaitable<void> initTunnel(Tunnel tunnel) {
  TunnelRef t = std::make_shared<const Tunnel>(std::move(tunnel));
  std::string address = JoinHostPort(t->Listen.Addr, t->Listen.Port);
  auto tls = std::make_shared<TunnelTls>();
  Result<tcp::acceptor> acceptor = startListener(*t, *tls, address);
  if (CheckError(acceptor.err(), false, -1, gOptions.Mono, "Failed to start tunnel: %s.", {t->Name()})) {
    if (gActiveTunnels.fetch_sub(1) == 1) OutputError(true, 4, gOptions.Mono, "No tunnels were activated.");
    co_return;
  }
  co_await acceptLoop(std::move(acceptor.value()), std::move(t), std::move(tls), std::move(address));
}

}  // namespace

void StartTunnels(const std::vector<Tunnel>& tunnels) {
  if (tunnels.empty()) return;
  StartWorkers();
  for (size_t i = 0; i < tunnels.size(); ++i) {
    asio::co_spawn(WorkerAt(i).executor(), initTunnel(tunnels[i]), WarnOnEscape{"a tunnel task"});
  }
}

std::string JoinHostPort(std::string_view host, long long port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  return out + ":" + std::to_string(port);
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

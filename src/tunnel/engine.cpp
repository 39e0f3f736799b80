#include "tunnel/engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "console/status.hpp"
#include "launcher/build.hpp"
#include "launcher/options.hpp"
#include "tunnel/custom.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/tcp.hpp"
#include "tunnel/workers.hpp"

namespace ferrulink {

std::atomic<int64_t> gActiveTunnels{0};

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Copies of a tunnel record share their texts: nothing changes them after
// start-up.
using TunnelRef = std::shared_ptr<const Tunnel>;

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
asio::awaitable<void> handleConn(ClientLeg client, TunnelRef t) {
  // No-delay and keep-alive came with the listener's options.
  asio::error_code ignored;
  client.lowest().non_blocking(true, ignored);
  const TCPConnect& c = t->Connect;
  Deadline deadline = DialDeadline(c.Timeout);
  std::string address = JoinHostPort(c.Addr, c.Port);
  TcpLeg backend{TcpSocket(CurrentWorker().context())};
  Err err;
  if (c.ConnectTLS) {
    err = MakeError("dial tcp " + address + ": TLS to the backend is not available in this build");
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
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, TunnelRef t, std::string address) {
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
    asio::co_spawn(w.executor(), handleConn(TcpLeg{std::move(socket)}, t),
                   WarnOnEscape{"a connection task"});
  }
}

// One tunnel for the life of the process: checks the connect side's custom
// settings, listens, and accepts. Returns only when the listener failed.
asio::awaitable<void> initTunnel(Tunnel tunnel) {
  TunnelRef t = std::make_shared<const Tunnel>(std::move(tunnel));
  std::string address = JoinHostPort(t->Listen.Addr, t->Listen.Port);
  if (t->Connect.ConnectTLS) {
    TlsSettings scratch;
    CheckError(applyCustom(t->Connect.Custom, scratch), true, 2, gOptions.Mono,
               "Tunnel %s connect settings is invalid.", {t->Name()});
  }
  Result<tcp::acceptor> acceptor = MakeError("");
  if (Count(t->Listen.Certs) > 0) {
    acceptor = MakeError("listen tcp " + address + ": TLS listeners are not available in this build");
  } else {
    acceptor = ListenTcp(CurrentWorker().context(), address);
  }
  if (CheckError(acceptor.err(), false, -1, gOptions.Mono, "Failed to start tunnel: %s.", {t->Name()})) {
    if (gActiveTunnels.fetch_sub(1) == 1) OutputError(true, 4, gOptions.Mono, "No tunnels were activated.");
    co_return;
  }
  co_await acceptLoop(std::move(acceptor.value()), std::move(t), std::move(address));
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

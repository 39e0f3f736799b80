#include "tunnel/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/build.hpp"
#include "ferrulink_platform.h"
#include "tunnel/task.hpp"

namespace ferrulink {
namespace {

using asio::ip::tcp;

// Serves both as the idle time before the first probe and as the gap between probes; the number of
// probes is left to the system.
constexpr int kKeepAliveSeconds = 15;

Error netError(std::string_view op, const std::string& address, const std::string& reason, int sys = 0) {
  return MakeError(std::string(op) + " tcp " + address + ": " + reason, sys);
}

Error netError(std::string_view op, const std::string& address, const asio::error_code& ec) {
  // Compared by address, as operator== does: its member call is checked by
  // the sanitizers with a probe that needs a descriptor, and this runs
  // when descriptors have run out.
  return netError(op, address, ec.message(), &ec.category() == &asio::system_category() ? ec.value() : 0);
}

// Resolves host (numeric forms without a lookup); passive for a listener.
Result<tcp::resolver::results_type> resolveNow(asio::io_context& ctx, const HostPort& hp, bool passive) {
  // The synchronous resolve does its work on the calling thread, so ctx need not be running.
  tcp::resolver resolver(ctx);
  asio::error_code ec;
  auto flags = passive ? tcp::resolver::passive : tcp::resolver::flags();
  auto results =
      resolver.resolve(hp.host, std::to_string(hp.port), flags | tcp::resolver::numeric_service, ec);
  if (ec) return MakeError(ec.message());
  return results;
}

// No-delay and keep-alive; on a listener, for the connections it accepts.
// Where the period cannot be set, the system's default period applies.
void tuneOptions(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  [[maybe_unused]] int secs = kKeepAliveSeconds;
#if FERRULINK_HAVE_TCP_KEEPIDLE
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#endif
#if FERRULINK_HAVE_TCP_KEEPINTVL
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

// Where the system lacks the option, connections come at once, as before.
void deferAccept(int fd, int seconds) {
#if FERRULINK_HAVE_TCP_DEFER_ACCEPT
  // The kernel then holds a new connection back until its first data arrives, so this suits only
  // protocols in which the client speaks first. Zero or less leaves the option off.
  if (seconds > 0) setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
#else
  (void)fd;
  (void)seconds;
#endif
}

// Each step runs only if those before it succeeded, and the options come before bind and listen
// because address reuse and the IPv6-only choice must be settled by then. A failure closes the
// acceptor again, so the caller can pass the same one in with another address family.
Err listenOn(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool dualStack, int deferSeconds) {
  asio::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) tuneOptions(acceptor.native_handle());
  if (!ec) deferAccept(acceptor.native_handle(), deferSeconds);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
    return MakeError(ec.message(), ec.value());
  }
  return {};
}

void openNonBlocking(TcpSocket& socket, const tcp& protocol, asio::error_code& ec) {
#if FERRULINK_HAVE_SOCK_NONBLOCK
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    ec = asio::error_code(errno, asio::system_category());
    return;
  }
  try {
    AssignFresh(socket, protocol, fd, ec);
  } catch (...) {
    if (!socket.is_open()) ::close(fd);
    throw;
  }
  if (ec && !socket.is_open()) ::close(fd);
#else
  socket.open(protocol, ec);
  if (!ec) socket.non_blocking(true, ec);
#endif
}

// One attempt per resolved address, in order; the first that connects wins.
asio::awaitable<Err> connectAny(std::string address, HostPort hp, TcpSocket& socket) {
  asio::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  asio::ip::address ip = asio::ip::make_address(hp.host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, hp.port);
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    ec = {};
    auto results =
        co_await resolver.async_resolve(hp.host, std::to_string(hp.port), tcp::resolver::numeric_service,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return netError("dial", address, ec);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  for (const tcp::endpoint& ep : endpoints) {
    asio::error_code ignored;
    socket.close(ignored);
    ec = {};
    // Non-blocking before the connect, which then needs no switch of its
    // own: one ioctl for the connect and the relay alike.
    openNonBlocking(socket, ep.protocol(), ec);
    if (!ec) co_await socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return Err{};
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
  }
  co_return netError("dial", address, ec);
}

}  // namespace

std::string JoinHostPort(std::string_view host, long long port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  return out + ":" + std::to_string(port);
}

// Splits at the last colon, so an IPv6 host needs brackets: "[::1]:80" gives host ::1 and port 80,
// while "::1:80" is refused because its host part still has a colon. ":80" gives an empty host,
// which ListenTcp takes as every address.
Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return MakeError("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return MakeError("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return MakeError("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return MakeError("unexpected bracket in address");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits: "80x" stops early, "+80" and "-1" do not parse, and 65536 is
  // over the limit. Port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return MakeError("invalid port \"" + std::string(port) + "\"");
  }
  hp.host = host;
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

// Zero means no deadline. A timeout of 5 gives now plus 5,000,000,000 ns; the value is widened
// before the multiplication, which would overflow 32 bits from 3 seconds on.
Deadline DialDeadline(int32_t timeout) {
  if (timeout == 0) return std::nullopt;
  // 64-bit nanoseconds hold every value of the field.
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(int64_t{timeout} * 1000000000);
}

void TuneSocket(TcpSocket& socket) {
  tuneOptions(socket.native_handle());
  asio::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
}

Result<tcp::acceptor> ListenTcp(asio::io_context& ctx, const std::string& address, int deferSeconds) {
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp) return netError("listen", address, "address " + address + ": " + hp.error().text);
  tcp::acceptor acceptor(ctx);
  if (hp.value().host.empty()) {
    // Every address: IPv6 wildcard taking IPv4 too, or IPv4 alone.
    Err err = listenOn(acceptor, tcp::endpoint(tcp::v6(), hp.value().port), true, deferSeconds);
    // Reached when any step of the IPv6 attempt failed, a port already in use included; if this
    // fails too, its error is the one reported.
    if (err) err = listenOn(acceptor, tcp::endpoint(tcp::v4(), hp.value().port), false, deferSeconds);
    if (err) return netError("listen", address, err->text, err->sys);
    return acceptor;
  }
  auto results = resolveNow(ctx, hp.value(), true);
  if (!results) return netError("listen", address, results.error().text);
  Err err = MakeError("no address");
  for (const auto& r : results.value()) {
    // The first address that listens is the only one used, even when the name resolves to several.
    err = listenOn(acceptor, r.endpoint(), false, deferSeconds);
    if (!err) return acceptor;
  }
  return netError("listen", address, err->text, err->sys);
}

Result<tcp::acceptor> AdoptListener(asio::io_context& ctx, int fd, int deferSeconds) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return MakeError(std::strerror(errno), errno);
  tcp::acceptor acceptor(ctx);
  asio::error_code ec;
  acceptor.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return MakeError(ec.message(), ec.value());
  tuneOptions(fd);
  deferAccept(fd, deferSeconds);
  return acceptor;
}

asio::awaitable<Err> DialTcp(const std::string& address, TcpSocket& socket) {
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp) co_return netError("dial", address, "address " + address + ": " + hp.error().text);
  Err err = co_await connectAny(address, std::move(hp.value()), socket);
  if (err) {
    asio::error_code ignored;
    socket.close(ignored);
    co_return err;
  }
  // Comes after the connect because the socket is opened, and may be reopened, during the
  // attempts.
  TuneSocket(socket);
  co_return Err{};
}

asio::awaitable<TcpSocket> AcceptTcp(tcp::acceptor& acceptor, asio::io_context& ctx, asio::error_code& ec,
                                     tcp::endpoint* peer) {
  TcpSocket socket(ctx);
  // Once, for the waits below: asio makes it so at its first accept.
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  if (ec) co_return socket;
  const tcp protocol = edge::ImplOf(acceptor).protocol_;
  for (;;) {
    const int listener = acceptor.native_handle();
    tcp::endpoint from;
    socklen_t fromLength = peer ? static_cast<socklen_t>(from.capacity()) : 0;
    sockaddr* fromData = peer ? from.data() : nullptr;
#if FERRULINK_HAVE_ACCEPT4
    int fd = ::accept4(listener, fromData, peer ? &fromLength : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    int fd = ::accept(listener, fromData, peer ? &fromLength : nullptr);
#endif
    if (fd >= 0) {
      // An address the endpoint cannot hold is looked up later instead.
      if (peer && fromLength <= from.capacity()) {
        from.resize(fromLength);
        *peer = from;
      }
      try {
#if FERRULINK_HAVE_ACCEPT4
        AssignFresh(socket, protocol, fd, ec);
#else
        socket.assign(protocol, fd, ec);
        if (!ec) socket.non_blocking(true, ec);
#endif
      } catch (...) {
        // The event loop's entry could not be made.
        if (!socket.is_open()) ::close(fd);
        throw;
      }
      if (ec && !socket.is_open()) ::close(fd);
      // The worker's other work first, as after asio's accept: a full
      // backlog must not be taken in one go before any of it is served.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return socket;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // Only a new client ends the wait: the accept just found none.
      ec = co_await WaitEdge(acceptor, asio::socket_base::wait_read);
      if (ec) co_return socket;
      continue;
    }
    // A client that left before it was taken is not the listener's failure
    // (asio's accept skips them too).
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    ec = asio::error_code(e, asio::system_category());
    co_return socket;
  }
}

// Touches no socket: it only words a passed deadline in the same form as the errors of DialTcp.
Error DialTimedOut(const std::string& address) {
  return netError("dial", address, std::strerror(ETIMEDOUT), ETIMEDOUT);
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

#include "tunnel/inherited.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

#include "base/build.hpp"
#include "base/forever.hpp"
#include "tunnel/tcp.hpp"

namespace ferrulink {

namespace {

using asio::ip::tcp;

std::mutex gOfferedLock;  // the tunnel tasks start side by side
Forever<std::vector<int>> gOfferedKept;
std::vector<int>& gOffered = *gOfferedKept;

std::optional<tcp::endpoint> boundTo(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in.sin_addr, b.size());
    return tcp::endpoint(asio::ip::address_v4(b), ntohs(in.sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6.sin6_addr, b.size());
    return tcp::endpoint(asio::ip::address_v6(b, in6.sin6_scope_id), ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

// Whether a socket bound to ep serves host: an empty host is every
// address (either family's wildcard); otherwise one of host's addresses.
bool serves(asio::io_context& ctx, const tcp::endpoint& ep, const HostPort& hp) {
  if (ep.port() != hp.port) return false;
  if (hp.host.empty()) return ep.address().is_unspecified();
  asio::error_code ec;
  tcp::resolver resolver(ctx);
  auto results = resolver.resolve(hp.host, std::to_string(hp.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return false;
  for (const auto& r : results) {
    if (r.endpoint() == ep) return true;
  }
  return false;
}

}  // namespace

void OfferListeners(std::vector<int> fds) {
  std::lock_guard<std::mutex> hold(gOfferedLock);
  gOffered = std::move(fds);
}

std::optional<Result<tcp::acceptor>> TakeListener(asio::io_context& ctx, const std::string& address,
                                                  int deferSeconds) {
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp) return std::nullopt;
  std::lock_guard<std::mutex> hold(gOfferedLock);
  for (auto it = gOffered.begin(); it != gOffered.end(); ++it) {
    std::optional<tcp::endpoint> ep = boundTo(*it);
    if (!ep || !serves(ctx, *ep, hp.value())) continue;
    int fd = *it;
    gOffered.erase(it);
    Result<tcp::acceptor> adopted = AdoptListener(ctx, fd, deferSeconds);
    if (!adopted)
      return Result<tcp::acceptor>(MakeError("listen tcp " + address + ": " + adopted.error().text));
    return adopted;
  }
  return std::nullopt;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

#include "tunnel/proxy_conn.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/build.hpp"
#include "base/text.hpp"
#include "console/status.hpp"
#include "tunnel/pace.hpp"
#include "tunnel/task.hpp"

namespace ferrulink {

namespace {

std::atomic<uint64_t> gProxyRefused{0};  // on every tunnel since the start
ReportPace gRefusalReports;

std::string word(const std::optional<std::string>& value) {
  return value ? std::string(TrimSpace(ToLowerAscii(*value))) : std::string();
}

void fromAsio(const asio::ip::address& a, IpBytes& out, int& family) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    out = MapIpv4({b[0], b[1], b[2], b[3]});
    family = 4;
    return;
  }
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  std::copy(b.begin(), b.end(), out.begin());
  family = v6.is_v4_mapped() ? 4 : 6;
}

}  // namespace

Result<ProxySettings> ParseProxySettings(const Tunnel& t) {
  ProxySettings s;
  std::string in = word(t.Listen.ProxyProtocol);
  if (in == "v1") s.accept = kProxyV1;
  if (in == "v2") s.accept = kProxyV2;
  if (in == "any") s.accept = kProxyV1 | kProxyV2;
  if (t.Listen.ProxyProtocol && s.accept == 0)
    return MakeError("invalid proxy-protocol \"" + *t.Listen.ProxyProtocol + "\" (v1, v2 or any)");
  if (s.accept && (!t.Listen.ProxyFrom || t.Listen.ProxyFrom->empty()))
    return MakeError("proxy-protocol needs proxy-from, the networks trusted to send it");
  if (t.Listen.ProxyFrom) {
    for (const std::string& n : *t.Listen.ProxyFrom) {
      auto net = ParseNetwork(TrimSpace(n));
      if (!net) return net.error();
      s.from.push_back(net.value());
    }
  }
  std::string out = word(t.Connect.ProxyProtocol);
  if (out == "v1") s.send = 1;
  if (out == "v2") s.send = 2;
  if (t.Connect.ProxyProtocol && s.send == 0)
    return MakeError("invalid proxy-protocol \"" + *t.Connect.ProxyProtocol + "\" (v1 or v2)");
  return s;
}

void ReportProxyRefusal(const TcpSocket& client, const std::string& label, bool mono, const Error& err) {
  uint64_t n = gProxyRefused.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t unshown = 0;
  if (!gRefusalReports.due(std::chrono::steady_clock::now(), &unshown)) return;
  ProxyHeader real = ConnectionAddresses(client);
  std::string counts = std::to_string(n) + " refused";
  if (unshown > 0) counts += ", " + std::to_string(unshown) + " not shown";
  Warn(MakeError(JoinHostPort(IpText(real.source, real.family), real.sourcePort) + ": " + err.text + " (" +
                 counts + ")"),
       mono, "Refused a client's PROXY header: %s.", {label});
}

asio::awaitable<Err> ReadProxyHeader(TcpSocket& socket, unsigned versions, ProxyHeader& out) {
  const int fd = socket.native_handle();
  std::string got;  // the header's bytes consumed so far
  std::string buf(kProxyMaxHeader, '\0');
  for (;;) {
    ssize_t n = recv(fd, buf.data(), kProxyMaxHeader - got.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return SysError("read", errno);
    if (n == 0) co_return MakeError(got.empty() ? "" : "closed within its PROXY header");
    if (n > 0) {
      std::string candidate = got + buf.substr(0, static_cast<size_t>(n));
      ProxyParse p = ParseProxyHeader(candidate, versions);
      if (p.status == ProxyParse::kError) co_return MakeError(p.error);
      // Every byte of a partial header is the header's; of a whole one only
      // its length is taken, the rest is the client's data.
      size_t take = p.status == ProxyParse::kDone ? p.length - got.size() : static_cast<size_t>(n);
      size_t done = 0;
      while (done < take) {
        ssize_t r = recv(fd, buf.data() + done, take - done, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) co_return SysError("read", r < 0 ? errno : EIO);
        done += static_cast<size_t>(r);
      }
      got.append(buf.data(), take);
      if (p.status == ProxyParse::kDone) {
        out = p.header;
        co_return std::nullopt;
      }
      // What came since the peek has not been waited for yet.
      if (PollNow(fd, POLLIN) & POLLIN) continue;
    }
    if (asio::error_code ec = co_await WaitOn(socket, asio::socket_base::wait_read))
      co_return SysError("read", ec.value());
  }
}

ProxyHeader ConnectionAddresses(const TcpSocket& socket) {
  ProxyHeader h;
  asio::error_code e1, e2;
  auto remote = socket.remote_endpoint(e1);
  auto local = socket.local_endpoint(e2);
  if (e1 || e2) return h;
  int f1 = 0, f2 = 0;
  fromAsio(remote.address(), h.source, f1);
  fromAsio(local.address(), h.destination, f2);
  // Both of one family, as a header has it; a mixed pair goes as IPv6.
  h.family = f1 == f2 ? f1 : 6;
  h.sourcePort = remote.port();
  h.destinationPort = local.port();
  return h;
}

std::optional<IpBytes> PeerAddress(const TcpSocket& socket) {
  asio::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  IpBytes out{};
  int family = 0;
  fromAsio(remote.address(), out, family);
  return out;
}

std::string ProxyHeaderFor(const ProxyHeader& h, int version, const ProxyTls* tls) {
  return version == 1 ? WriteProxyV1(h) : WriteProxyV2(h, tls);
}

ProxyTls ProxyTlsOf(const TlsFacts& facts) {
  return {facts.alpn, facts.sni, facts.version, facts.cipher, facts.presented, facts.verified};
}

asio::awaitable<Err> SendAll(TcpSocket& socket, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n =
        send(socket.native_handle(), data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return SysError("write", errno);
    if (asio::error_code ec = co_await WaitOn(socket, asio::socket_base::wait_write))
      co_return SysError("write", ec.value());
  }
  co_return std::nullopt;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

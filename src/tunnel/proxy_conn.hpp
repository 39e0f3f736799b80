// The PROXY protocol on a tunnel's sockets: the listen side's header read
// before anything else, and the header the connect side sends first.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cidr.hpp"
#include "base/error.hpp"
#include "config/model.hpp"
#include "tunnel/conn_log.hpp"
#include "tunnel/proxy_protocol.hpp"
#include "tunnel/tcp.hpp"

namespace ferrulink {

// A client has this long to send its whole header.
constexpr auto kProxyHeaderLimit = std::chrono::seconds(5);

// A tunnel's PROXY settings, checked when it starts.
struct ProxySettings {
  unsigned accept = 0;  // versions read on the listen side; 0: none
  std::vector<Network> from;
  int send = 0;  // version sent to the backend; 0: none
};
Result<ProxySettings> ParseProxySettings(const Tunnel& t);

// Warns of a refused client (err: why), at a pace for the process: any
// host can be refused at will, and a flood of warnings would bury the
// others. Each warning counts the refusals so far and those not shown.
void ReportProxyRefusal(const TcpSocket& client, const std::string& label, bool mono, const Error& err);

// Reads exactly the header's bytes from socket (the rest stays for the TLS
// handshake or the relay), waiting without blocking the worker; the caller
// bounds it in time. An error with an empty text: the client closed before
// sending anything.
asio::awaitable<Err> ReadProxyHeader(TcpSocket& socket, unsigned versions, ProxyHeader& out);

// The addresses of an accepted connection as a header carries them, the
// client's as source; an IPv4-mapped address is given as IPv4.
ProxyHeader ConnectionAddresses(const TcpSocket& socket);

// The source address of an accepted connection, IPv4 in its mapped form.
std::optional<IpBytes> PeerAddress(const TcpSocket& socket);

// The header to send first to the backend; tls (version 2 only) adds the
// listen side's TLS facts as TLVs.
std::string ProxyHeaderFor(const ProxyHeader& h, int version, const ProxyTls* tls = nullptr);

// The listen side's TLS facts for the TLVs. The backend is dialled before
// the client's handshake, so a header carries them only where the
// handshake comes first (handshake-first).
ProxyTls ProxyTlsOf(const TlsFacts& facts);

// Writes all of data to a connected non-blocking socket.
asio::awaitable<Err> SendAll(TcpSocket& socket, const std::string& data);

}  // namespace ferrulink

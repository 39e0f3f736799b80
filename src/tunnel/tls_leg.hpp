// A TLS connection as one leg of a relay (see tunnel/relay.hpp): the
// channel does the TLS, the leg waits on the socket for it.
#pragma once

#include <asio/awaitable.hpp>

#include "tunnel/task.hpp"
#include "tunnel/tcp.hpp"
#include "tunnel/tls_channel.hpp"

namespace ferrulink {

struct TlsLeg {
  TcpSocket socket;
  TlsChannel channel;
  size_t sinceWait = 0;  // bytes read since the last wait for the socket
  unsigned readsSinceWait = 0;

  TlsLeg(TcpSocket s, SslPtr ssl) : socket(std::move(s)), channel(socket.native_handle(), std::move(ssl)) {}

  TcpSocket& lowest() { return socket; }
  // Past the handshake (see handshake()), a relay's reads and writes.
  asio::awaitable<size_t> readSome(asio::mutable_buffer b, asio::error_code& ec);
  asio::awaitable<void> writeAll(asio::const_buffer b, asio::error_code& ec, BeforeWait before = {});
  // close_notify, then the TCP end of stream.
  asio::awaitable<void> shutdownSend(asio::error_code& ec);
  void close();

  // The whole handshake: the connect side's inside the dial, the listen
  // side's before the relay; the caller bounds it in time. The error for
  // the dial's message when it fails.
  asio::awaitable<Err> handshake();
};

}  // namespace ferrulink

#include "tunnel/tls_leg.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/build.hpp"
#include "tunnel/task.hpp"
#include "tunnel/tls_client.hpp"

namespace ferrulink {
namespace {

using Io = TlsChannel::Io;

// Bytes, and reads, a leg takes without a wait before it lets the worker's
// other connections run: a flooding peer keeps its socket readable for
// ever, and a read of little data may have opened several records.
constexpr size_t kReadBurst = 1024 * 1024;
constexpr unsigned kReadsBurst = 16;

// Sends what the channel holds, waiting while the socket is full. True
// when it waited: the event loop ran meanwhile.
asio::awaitable<bool> flushOut(TlsLeg& leg, asio::error_code& ec, BeforeWait before = {}) {
  bool waited = false;
  for (;;) {
    Io io = leg.channel.flush();
    if (io == Io::kDone) co_return waited;
    if (io == Io::kFail) {
      ec = asio::error::connection_reset;
      co_return waited;
    }
    before();
    waited = true;
    ec = co_await WaitEdge(leg.socket, asio::socket_base::wait_write);
    if (ec) co_return waited;
  }
}

}  // namespace

asio::awaitable<size_t> TlsLeg::readSome(asio::mutable_buffer b, asio::error_code& ec) {
  if (sinceWait >= kReadBurst || ++readsSinceWait > kReadsBurst) {
    sinceWait = 0;
    readsSinceWait = 0;
    co_await asio::post(socket.get_executor(), asio::use_awaitable);
  }
  for (;;) {
    size_t n = 0;
    Io io = channel.read(static_cast<char*>(b.data()), b.size(), n);
    if (io == Io::kFail) {
      // The alert of a refusal, if the socket takes it now: a peer that
      // reads nothing must not hold the relay.
      channel.flush();
      ec = asio::error::connection_aborted;
      co_return 0;
    }
    if (channel.outputPending()) {
      bool waited = co_await flushOut(*this, ec);
      if (ec) co_return 0;
      // Bytes that came while the flush waited woke nothing (the loop's
      // events are edge-triggered): a wait begun now could last for ever.
      // A flush that did not wait left the loop's events where they were.
      if (io == Io::kWantRead && waited) continue;
    }
    switch (io) {
      case Io::kDone:
        sinceWait += n;
        co_return n;
      case Io::kWantRead:
        sinceWait = 0;
        readsSinceWait = 0;
        ec = asio::error::would_block;
        co_return 0;
      case Io::kAgain:
        // Records without data: the worker's other connections first.
        sinceWait = 0;
        readsSinceWait = 0;
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
        continue;
      case Io::kEnd:
        ec = asio::error::eof;
        co_return 0;
      case Io::kWantWrite:
        continue;  // flushed above
      case Io::kFail:
        ec = asio::error::connection_aborted;
        co_return 0;
    }
  }
}

asio::awaitable<void> TlsLeg::writeAll(asio::const_buffer b, asio::error_code& ec, BeforeWait before) {
  auto* p = static_cast<const char*>(b.data());
  size_t left = b.size();
  while (left > 0) {
    size_t used = 0;
    Io io = channel.write(p, left, used);
    p += used;
    left -= used;
    if (channel.outputPending()) {
      co_await flushOut(*this, ec, before);
      if (ec) co_return;
    }
    if (io == Io::kWantRead) {
      // The handshake waits for the peer.
      ec = co_await WaitOn(socket, asio::socket_base::wait_read);
      if (ec) co_return;
    } else if (io != Io::kDone) {
      ec = asio::error::connection_aborted;
      co_return;
    }
  }
}

asio::awaitable<void> TlsLeg::shutdownSend(asio::error_code& ec) {
  if (channel.shutdown() != Io::kDone) {
    ec = asio::error::connection_aborted;
    co_return;
  }
  co_await flushOut(*this, ec);
  if (!ec) socket.shutdown(asio::socket_base::shutdown_send, ec);
}

void TlsLeg::close() {
  asio::error_code ignored;
  socket.close(ignored);
  channel.detach();
}

asio::awaitable<Err> TlsLeg::handshake() {
  for (;;) {
    Io io = channel.handshake();
    asio::error_code ec;
    bool waited = channel.outputPending() && co_await flushOut(*this, ec);
    if (ec) co_return SysError("tls", ec.value());
    if (io == Io::kDone) co_return std::nullopt;
    if (io == Io::kWantRead && waited) continue;  // as in readSome
    if (io != Io::kWantRead) {
      co_return channel.ssl() ? ClientHandshakeError(channel.ssl(), channel.error()) : channel.error();
    }
    ec = co_await WaitEdge(socket, asio::socket_base::wait_read);
    if (ec) co_return SysError("tls", ec.value());
  }
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

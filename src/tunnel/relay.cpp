#include "tunnel/relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/build.hpp"
#include "tunnel/pump.hpp"
#include "tunnel/tls_leg.hpp"

namespace ferrulink {

asio::awaitable<size_t> TcpLeg::readSome(asio::mutable_buffer b, asio::error_code& ec) {
  size_t n = socket.read_some(b, ec);
  co_return n;
}

asio::awaitable<void> TcpLeg::writeAll(asio::const_buffer b, asio::error_code& ec) {
  co_await asio::async_write(socket, b, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> TcpLeg::shutdownSend(asio::error_code& ec) {
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  co_return;
}

void TcpLeg::close() {
  asio::error_code ignored;
  socket.close(ignored);
}

namespace {

// Closes with a TCP reset: what was queued for the peer is dropped.
void resetSocket(TcpSocket& socket) {
  asio::error_code ignored;
  if (socket.is_open()) socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace

void CloseLeg(TcpLeg& leg, Close how, bool) {
  if (how == Close::kAbort) {
    resetSocket(leg.socket);
  } else {
    leg.close();
  }
}

void CloseLeg(TlsLeg& leg, Close how, bool endSent) {
  TlsChannel& ch = leg.channel;
  if (ch.handshakeDone()) {
    // After our close_notify nothing more may be sent; what it queued may
    // still be on its way out.
    TlsChannel::Io io = TlsChannel::Io::kDone;
    if (!endSent) io = how == Close::kAbort ? ch.abort() : ch.shutdown();
    if (io == TlsChannel::Io::kDone && ch.flush() == TlsChannel::Io::kDone &&
        (how == Close::kGraceful || !endSent)) {
      leg.close();
      return;
    }
  }
  if (how == Close::kAbort) {
    resetSocket(leg.socket);
    ch.detach();
  } else {
    leg.close();
  }
}

bool HasSocketError(int fd) { return (PollNow(fd, 0) & POLLERR) != 0; }

namespace {

using PlainRelay = Relay<TcpLeg, TcpLeg>;

LeanTask plainTask(PlainRelay* r, int dir) {
  RelayHold<PlainRelay> hold(r);
  TcpSocket& src = r->source(dir);
  TcpSocket& dst = r->source(1 - dir);
  Flow flow;
  Step step;
  for (;;) {
    step = Pump(r->worker, src.native_handle(), dst.native_handle(), flow);
    asio::error_code ec;
    if (step == Step::kDrained) {
      r->unwatchSource(dir);
      ec = co_await SocketWait{src, asio::socket_base::wait_read};
    } else if (step == Step::kBlocked) {
      r->watchSource(dir);
      ec = co_await SocketWait{dst, asio::socket_base::wait_write};
    } else if (step == Step::kYield) {
      co_await YieldTo{r->worker};
    } else {
      break;
    }
    if (ec) {
      step = Step::kFail;
      break;
    }
  }
  r->unwatchSource(dir);
  r->bytes[dir] = flow.total;
  flow.release(r->worker);
  if (r->endDirection(dir, step == Step::kEnd)) {
    asio::error_code ec;
    dst.shutdown(asio::socket_base::shutdown_send, ec);
    r->endPassed(dir, !ec);
  }
}

}  // namespace

void copyPlain(PlainRelay* r, int dir) { plainTask(r, dir); }

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

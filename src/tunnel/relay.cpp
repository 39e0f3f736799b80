#include "tunnel/relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/build.hpp"
#include "tunnel/pump.hpp"
#include "tunnel/task.hpp"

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

LeanTask plainTask(Relay<TcpLeg, TcpLeg>* r, int dir) {
  RelayHold<Relay<TcpLeg, TcpLeg>> hold(r);
  TcpSocket& src = dir == 0 ? r->backend.socket : r->client.socket;
  TcpSocket& dst = dir == 0 ? r->client.socket : r->backend.socket;
  Flow flow;
  Step step;
  for (;;) {
    step = Pump(r->worker, src.native_handle(), dst.native_handle(), flow);
    asio::error_code ec;
    if (step == Step::kDrained) {
      ec = co_await SocketWait{src, asio::socket_base::wait_read};
    } else if (step == Step::kBlocked) {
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
  flow.release(r->worker);
  bool clean = step == Step::kEnd;
  if (clean && !r->closed && !r->ended[1 - dir]) {
    asio::error_code ec;
    dst.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) clean = false;
  }
  r->ended[dir] = true;
  if (!clean || r->ended[1 - dir]) r->closeBoth();
}

}  // namespace

void copyPlain(Relay<TcpLeg, TcpLeg>* r, int dir) { plainTask(r, dir); }

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

#include "tunnel/relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/basic_waitable_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "base/build.hpp"
#include "tunnel/pump.hpp"
#include "tunnel/tls_leg.hpp"

namespace ferrulink {

asio::awaitable<size_t> TcpLeg::readSome(asio::mutable_buffer b, asio::error_code& ec) {
  // Counts on the socket being non-blocking: an empty one then gives would_block at once instead
  // of holding up the worker's thread.
  size_t n = socket.read_some(b, ec);
  co_return n;
}

asio::awaitable<void> TcpLeg::writeAll(asio::const_buffer b, asio::error_code& ec, BeforeWait before) {
  while (b.size() > 0) {
    size_t n = socket.write_some(b, ec);
    b += n;
    if (ec == asio::error::would_block) {
      before();
      ec = co_await WaitEdge(socket, asio::socket_base::wait_write);
    }
    if (ec) co_return;
  }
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

// How long, and how many of its bytes, a peer that broke its stream is
// read after its alert.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kDrainBytes = 4 << 20;

enum class Progress { kDone, kWait, kFail };

// The orderly close toward a peer that broke its stream: what it is owed
// (its alert) goes out, then the end of stream, and what it sends
// meanwhile is read and dropped until it closes too. A close with bytes
// unread, or bytes that arrive after it, would draw a reset from the
// kernel, and a peer still writing would then never read the alert.
// Within kDrainTime and kDrainBytes; waits hold no buffer, only the socket,
// a timer and the bytes still owed.
class Drain : public std::enable_shared_from_this<Drain> {
 public:
  static void start(TcpSocket socket, std::string owed) {
    auto d = std::make_shared<Drain>(std::move(socket), std::move(owed));
    d->timer_.expires_after(kDrainTime);
    d->timer_.async_wait([d](const asio::error_code& ec) {
      // A peer that has not taken what it is owed by then is reset.
      if (!ec && !d->over_) d->finish(!d->ownEnd_);
    });
    d->step();
  }

  Drain(TcpSocket socket, std::string owed)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), owed_(std::move(owed)) {}

 private:
  using Timer =
      asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                 asio::io_context::executor_type>;

  void step() {
    if (!ownEnd_ && sendOwed() == Progress::kFail) return finish(true);
    if (!peerEnd_) {
      Progress p = readAway();
      if (p == Progress::kFail) return finish(true);
      peerEnd_ = p == Progress::kDone;
    }
    if (ownEnd_ && peerEnd_) return finish(false);
    if (!ownEnd_) wait(asio::socket_base::wait_write, writeArmed_);
    if (!peerEnd_) wait(asio::socket_base::wait_read, readArmed_);
  }

  void wait(asio::socket_base::wait_type what, bool& armed) {
    if (armed) return;
    armed = true;
    socket_.async_wait(what, [self = shared_from_this(), &armed](const asio::error_code& ec) {
      armed = false;
      if (self->over_) return;
      if (ec) return self->finish(true);
      self->step();
    });
  }

  Progress sendOwed() {
    while (sent_ < owed_.size()) {
      ssize_t n = send(socket_.native_handle(), owed_.data() + sent_, owed_.size() - sent_,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent_ += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Progress::kWait;
      } else if (n == 0 || errno != EINTR) {
        return Progress::kFail;
      }
    }
    std::string().swap(owed_);
    ownEnd_ = true;
    ::shutdown(socket_.native_handle(), SHUT_WR);
    return Progress::kDone;
  }

  // kDone at the peer's end of stream, kWait when nothing more is there.
  Progress readAway() {
    char buf[16384];
    for (;;) {
      if (budget_ == 0) return Progress::kFail;
      ssize_t n = recv(socket_.native_handle(), buf, std::min(sizeof buf, budget_), MSG_DONTWAIT);
      if (n > 0) {
        budget_ -= static_cast<size_t>(n);
      } else if (n == 0) {
        return Progress::kDone;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Progress::kWait;
      } else if (errno != EINTR) {
        return Progress::kFail;
      }
    }
  }

  void finish(bool reset) {
    over_ = true;
    timer_.cancel();
    if (reset) {
      resetSocket(socket_);
    } else {
      asio::error_code ignored;
      socket_.close(ignored);
    }
  }

  TcpSocket socket_;
  Timer timer_;
  std::string owed_;
  size_t sent_ = 0;
  size_t budget_ = kDrainBytes;
  bool ownEnd_ = false, peerEnd_ = false, over_ = false;
  bool readArmed_ = false, writeArmed_ = false;
};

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
  if (how == Close::kAbort && ch.failed()) {
    // This peer broke the stream or the handshake: its alert, then an
    // orderly close, not a reset that could destroy the alert.
    if (leg.socket.is_open()) {
      asio::error_code ignored;
      leg.socket.cancel(ignored);  // the waits on it end, as with a close
      Drain::start(std::move(leg.socket), ch.takeOutput());
    }
    ch.detach();
    return;
  }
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

// poll reports POLLERR without being asked for it, and a look this way does not clear the error.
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
    r->touch();  // a wake-up: bytes came, went out, or a burst goes on
    step = Pump(r->worker, src.native_handle(), dst.native_handle(), flow);
    asio::error_code ec;
    if (step == Step::kDrained) {
      r->unwatchSource(dir);
      ec = co_await SocketWait{src, asio::socket_base::wait_read};
    } else if (step == Step::kBlocked) {
      r->watchSource(dir);
      ec = co_await SocketEdge{dst, asio::socket_base::wait_write};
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

void CopyPlain(PlainRelay* r, int dir) { plainTask(r, dir); }

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

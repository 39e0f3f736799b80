// The relay: two copy tasks, one per direction, between the accepted
// connection and the backend connection.
//
// A leg is one side of a relay. The relay needs of a leg type L:
//   TcpSocket& lowest();   the TCP socket, for waits and close
//   asio::awaitable<size_t> readSome(asio::mutable_buffer, asio::error_code&);
//       bytes read, or 0 with asio::error::would_block when nothing can be
//       read without waiting for the socket (the copy then waits for it with
//       no buffer held), or 0 with asio::error::eof at a clean end of stream;
//   asio::awaitable<void> writeAll(asio::const_buffer, asio::error_code&,
//       BeforeWait);   calls the BeforeWait before each wait for the socket
//   asio::awaitable<void> shutdownSend(asio::error_code&);   passes the
//       end of stream on (on TCP shutdown(SHUT_WR), on TLS close_notify too)
//   and an overload of CloseLeg below.
// Both TLS legs have finished their handshakes before the relay starts.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "tunnel/conn_log.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/task.hpp"
#include "tunnel/tcp.hpp"
#include "tunnel/workers.hpp"

namespace ferrulink {

struct TcpLeg {
  TcpSocket socket;

  TcpSocket& lowest() { return socket; }
  asio::awaitable<size_t> readSome(asio::mutable_buffer b, asio::error_code& ec);
  asio::awaitable<void> writeAll(asio::const_buffer b, asio::error_code& ec, BeforeWait before = {});
  asio::awaitable<void> shutdownSend(asio::error_code& ec);
  void close();
};

struct TlsLeg;

// How a relay closes a connection. kGraceful: on TLS a close_notify first
// where none was sent yet (best effort, without waiting), then the TCP end
// of stream. kAbort: the stream was cut; on TLS a fatal alert where the
// channel can send one and no close_notify went before it, otherwise a TCP
// reset, so that no peer takes a cut stream for a whole one. A TLS peer
// that broke the stream itself (its channel failed) is not reset: it gets
// the alert it is owed, then an orderly close that reads away what it
// still sends for a short while, so that it can read the alert.
enum class Close { kGraceful, kAbort };
void CloseLeg(TcpLeg& leg, Close how, bool endSent);
void CloseLeg(TlsLeg& leg, Close how, bool endSent);

// A socket error (a reset, or keep-alive giving up) is pending on fd.
bool HasSocketError(int fd);

// The state both copy tasks share; freed by the last holder. Both legs live
// on the worker that runs the two tasks, so nothing here is locked.
template <class Client, class Backend>
struct Relay {
  Client client;
  Backend backend;
  Worker& worker;
  int live = 2;                      // the copy tasks and pending watches
  uint32_t stamp = 0;                // the worker's idle tick when bytes last moved
  bool ended[2] = {false, false};    // the direction's copy has ended
  bool endSent[2] = {false, false};  // its end was passed on to its destination
  bool closed = false;
  uint64_t bytes[2] = {0, 0};      // taken from each direction's source
  Ending ending = Ending::kReset;  // how the first end came
  bool endKnown = false;
  std::unique_ptr<ConnRecord> record;  // only while the log or the metrics are on
  // While a direction waits to write, or after it has ended, nothing reads
  // its source: a watch on the source for errors ends the relay when that
  // peer resets.
  struct Watch {
    asio::cancellation_signal cancel;
    bool wanted = false, pending = false;
  } watch[2];
  std::unique_ptr<RelayTies> ties;  // set when the tunnel has idle-timeout or max-connections

  Relay(Client c, Backend b, Worker& w, std::unique_ptr<RelayTies> t)
      : client(std::move(c)), backend(std::move(b)), worker(w), ties(std::move(t)) {
    worker.connectionStarted();
  }
  ~Relay() {
    if (ties) UnwatchIdle(ties->idle);
    if (record) {
      record->up = bytes[1];
      record->down = bytes[0];
      record->end = ending;
      FinishConn(std::move(record));
    }
    worker.connectionEnded();
  }

  // Bytes moved (see WatchIdle).
  void touch() { stamp = tIdleTick; }

  // Direction 0 copies the backend to the client, 1 the client to the backend.
  TcpSocket& source(int dir) { return dir == 0 ? backend.lowest() : client.lowest(); }

  // The backend first, then the client. A copy blocked on either ends with
  // an error, which is how it learns that the relay is over.
  void closeBoth(Close how) {
    if (closed) return;
    closed = true;
    if (ties) UnwatchIdle(ties->idle);
    CloseLeg(backend, how, endSent[1]);
    CloseLeg(client, how, endSent[0]);
  }

  // The end of one direction, for both kinds of copy. An error cuts both
  // connections abortively (see Close). A clean end while the other direction goes on
  // is passed on as a half-close: then the caller shuts its destination's
  // sending side (true) and reports with endPassed. The end of both closes
  // both gracefully.
  bool endDirection(int dir, bool clean) {
    ended[dir] = true;
    if (closed) return false;
    noteEnd(!clean ? Ending::kReset : dir == 1 ? Ending::kClient : Ending::kBackend);
    if (!clean) {
      closeBoth(Close::kAbort);
    } else if (ended[1 - dir]) {
      closeBoth(Close::kGraceful);
    } else {
      endSent[dir] = true;
      return true;
    }
    return false;
  }
  void endPassed(int dir, bool ok) {
    if (closed) return;
    if (!ok) {
      closeBoth(Close::kAbort);
    } else if (ended[1 - dir]) {
      closeBoth(Close::kGraceful);
    } else {
      // Nothing reads the ended source any more: a reset there (keep-alive
      // finding its peer gone, too) must still end the relay.
      watchSource(dir);
    }
  }

  void watchSource(int dir) {
    watch[dir].wanted = true;
    if (!watch[dir].pending && !closed) armWatch(dir);
  }
  void unwatchSource(int dir) {
    watch[dir].wanted = false;
    if (watch[dir].pending) watch[dir].cancel.emit(asio::cancellation_type::terminal);
  }

  // No byte moved for the tunnel's idle time: an end, not a failure.
  static void expireIdle(void* r) { static_cast<Relay*>(r)->closeBoth(Close::kGraceful); }

  // Drops one hold; the last closes both connections and frees the relay.
  void release() {
    if (--live != 0) return;
    closeBoth(Close::kGraceful);
    delete this;
  }

 private:
  void noteEnd(Ending e) {
    if (endKnown) return;
    endKnown = true;
    ending = e;
  }
  void armWatch(int dir) {
    watch[dir].pending = true;
    ++live;
    source(dir).async_wait(
        asio::socket_base::wait_error,
        asio::bind_cancellation_slot(watch[dir].cancel.slot(), [this, dir](asio::error_code ec) {
          watch[dir].pending = false;
          if (!closed) {
            // Urgent data or a hang-up without an error wake it too.
            if (!ec && HasSocketError(source(dir).native_handle())) {
              noteEnd(Ending::kReset);
              closeBoth(Close::kAbort);
            } else if (watch[dir].wanted) {
              armWatch(dir);
            }
          }
          release();
        }));
  }
};

// Holds a relay for one copy task. A task that ends by an exception (an
// allocation that failed) leaves its direction unfinished: both
// connections are cut, so that the other direction ends too.
template <class R>
class RelayHold {
 public:
  explicit RelayHold(R* r) : r_(r), unwinding_(std::uncaught_exceptions()) {}
  RelayHold(const RelayHold&) = delete;
  RelayHold& operator=(const RelayHold&) = delete;
  ~RelayHold() {
    if (std::uncaught_exceptions() > unwinding_) r_->closeBoth(Close::kAbort);
    r_->release();
  }

 private:
  R* r_;
  int unwinding_;
};

// Copies src to dst through a pooled buffer, taken only while bytes are in
// flight: the copy waits for readability with nothing held.
template <class R, class Src, class Dst>
asio::awaitable<void> CopyStream(R* r, Src& src, Dst& dst, int dir) {
  RelayHold<R> hold(r);
  bool clean = false;
  for (;;) {
    asio::error_code ec;
    {
      std::unique_ptr<char[]> buf = r->worker.takeBuffer();
      for (;;) {
        size_t n = co_await src.readSome(asio::buffer(buf.get(), Worker::kBufferSize), ec);
        if (ec) break;
        r->touch();
        // Watched from the first write of a burst that has to wait until
        // the source is waited on again, which watches it by itself.
        co_await dst.writeAll(asio::buffer(buf.get(), n), ec,
                              BeforeWait{[](void* p, int d) { static_cast<R*>(p)->watchSource(d); }, r, dir});
        if (ec) break;
        r->touch();
        r->bytes[dir] += n;
      }
      r->worker.putBuffer(std::move(buf));
    }
    r->unwatchSource(dir);
    if (ec == asio::error::would_block) {
      ec = co_await WaitEdge(src.lowest(), asio::socket_base::wait_read);
      if (!ec) continue;
    }
    clean = ec == asio::error::eof;
    break;
  }
  if (r->endDirection(dir, clean)) {
    asio::error_code ec;
    co_await dst.shutdownSend(ec);
    r->endPassed(dir, !ec);
  }
}

// The plain TCP to plain TCP copy: splice(2) through a pooled pipe, so the
// bytes never enter user space; read and write where splice cannot be used.
void CopyPlain(Relay<TcpLeg, TcpLeg>* r, int dir);

// Starts the two copy tasks on the current worker and returns; the relay
// ends by itself, closing both connections (or, with an idle time-out, the
// sweep ends it), and finishes the record.
template <class Client, class Backend>
void pipeAndClose(Client client, Backend backend, std::unique_ptr<ConnRecord> record = nullptr,
                  RelayBounds bounds = {}) {
  Worker& w = CurrentWorker();
  using R = Relay<Client, Backend>;
  std::unique_ptr<RelayTies> ties;
  if (bounds.idleSeconds > 0 || bounds.slot) ties = std::make_unique<RelayTies>(std::move(bounds.slot));
  auto* r = new R(std::move(client), std::move(backend), w, std::move(ties));
  r->record = std::move(record);
  r->touch();
  if (bounds.idleSeconds > 0) WatchIdle(r->ties->idle, r->stamp, bounds.idleSeconds, &R::expireIdle, r);
  // A copy task that cannot be started (its frame not allocated) cuts both
  // connections and gives up its hold; one started meanwhile ends on them.
  int started = 0;
  try {
    if constexpr (std::is_same_v<Client, TcpLeg> && std::is_same_v<Backend, TcpLeg>) {
      CopyPlain(r, 0);
      ++started;
      CopyPlain(r, 1);
    } else {
      asio::co_spawn(w.executor(), CopyStream(r, r->backend, r->client, 0), WarnOnEscape{"a relay"});
      ++started;
      asio::co_spawn(w.executor(), CopyStream(r, r->client, r->backend, 1), WarnOnEscape{"a relay"});
    }
  } catch (...) {
    r->closeBoth(Close::kAbort);
    for (int i = started; i < 2; ++i) r->release();
    throw;
  }
}

}  // namespace ferrulink

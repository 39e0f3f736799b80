// The relay: two copy tasks, one per direction, between the accepted
// connection and the backend connection.
//
// A leg is one side of a relay. The relay needs of a leg type L:
//   TcpSocket& lowest();   the TCP socket, for waits and close
//   asio::awaitable<size_t> readSome(asio::mutable_buffer, asio::error_code&);
//       bytes read, or 0 with asio::error::would_block when nothing can be
//       read without waiting for the socket (the copy then waits for it with
//       no buffer held), or 0 with asio::error::eof at a clean end of stream;
//   asio::awaitable<void> writeAll(asio::const_buffer, asio::error_code&);
//   asio::awaitable<void> shutdownSend(asio::error_code&);   passes the
//       end of stream on (on TCP shutdown(SHUT_WR))
//   void close();
// A TLS leg does its handshake inside its first readSome or writeAll.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

#include "tunnel/tcp.hpp"
#include "tunnel/workers.hpp"

namespace ferrulink {

struct TcpLeg {
  TcpSocket socket;

  TcpSocket& lowest() { return socket; }
  asio::awaitable<size_t> readSome(asio::mutable_buffer b, asio::error_code& ec);
  asio::awaitable<void> writeAll(asio::const_buffer b, asio::error_code& ec);
  asio::awaitable<void> shutdownSend(asio::error_code& ec);
  void close();
};

// The state both copy tasks share; freed by the last one to end. Both legs
// live on the worker that runs the two tasks, so nothing here is locked.
template <class Client, class Backend>
struct Relay {
  Client client;
  Backend backend;
  Worker& worker;
  int live = 2;
  bool ended[2] = {false, false};
  bool closed = false;

  Relay(Client c, Backend b, Worker& w) : client(std::move(c)), backend(std::move(b)), worker(w) {
    worker.relayStarted();
  }
  ~Relay() { worker.relayEnded(); }

  // The backend first, then the client. A copy blocked on either ends with
  // an error, which is how it learns that the relay is over.
  void closeBoth() {
    if (closed) return;
    closed = true;
    backend.close();
    client.close();
  }
};

// Holds a relay for one copy task; the last holder closes and frees it.
template <class R>
class RelayHold {
 public:
  explicit RelayHold(R* r) : r_(r) {}
  RelayHold(const RelayHold&) = delete;
  RelayHold& operator=(const RelayHold&) = delete;
  ~RelayHold() {
    if (--r_->live == 0) {
      r_->closeBoth();
      delete r_;
    }
  }

 private:
  R* r_;
};

// End of one direction: a clean end of stream is passed on and the other
// direction goes on; an error, or the end of both, closes both connections.
// When the other direction has ended already, closing sends the same end of
// stream, so the shutdown is left out.
template <class R, class Dst>
asio::awaitable<void> endDirection(R* r, Dst& dst, int dir, bool clean) {
  if (clean && !r->closed && !r->ended[1 - dir]) {
    asio::error_code ec;
    co_await dst.shutdownSend(ec);
    if (ec) clean = false;
  }
  r->ended[dir] = true;
  if (!clean || r->ended[1 - dir]) r->closeBoth();
}

// Copies src to dst through a pooled buffer, taken only while bytes are in
// flight: the copy waits for readability with nothing held.
template <class R, class Src, class Dst>
asio::awaitable<void> copyStream(R* r, Src& src, Dst& dst, int dir) {
  RelayHold<R> hold(r);
  bool clean = false;
  for (;;) {
    asio::error_code ec;
    {
      std::unique_ptr<char[]> buf = r->worker.takeBuffer();
      for (;;) {
        size_t n = co_await src.readSome(asio::buffer(buf.get(), Worker::kBufferSize), ec);
        if (ec) break;
        co_await dst.writeAll(asio::buffer(buf.get(), n), ec);
        if (ec) break;
      }
      r->worker.putBuffer(std::move(buf));
    }
    if (ec == asio::error::would_block) {
      co_await src.lowest().async_wait(asio::socket_base::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) continue;
    }
    clean = ec == asio::error::eof;
    break;
  }
  co_await endDirection(r, dst, dir, clean);
}

// The plain TCP to plain TCP copy: splice(2) through a pooled pipe, so the
// bytes never enter user space; read and write where splice cannot be used.
// Direction 0 is backend to client, 1 client to backend.
void copyPlain(Relay<TcpLeg, TcpLeg>* r, int dir);

// Starts the two copy tasks on the current worker and returns; the relay
// ends by itself, closing both connections.
template <class Client, class Backend>
void pipeAndClose(Client client, Backend backend) {
  Worker& w = CurrentWorker();
  using R = Relay<Client, Backend>;
  auto* r = new R(std::move(client), std::move(backend), w);
  if constexpr (std::is_same_v<Client, TcpLeg> && std::is_same_v<Backend, TcpLeg>) {
    copyPlain(r, 0);
    copyPlain(r, 1);
  } else {
    asio::co_spawn(w.executor(), copyStream(r, r->backend, r->client, 0), WarnOnEscape{"a relay"});
    asio::co_spawn(w.executor(), copyStream(r, r->client, r->backend, 1), WarnOnEscape{"a relay"});
  }
}

}  // namespace ferrulink

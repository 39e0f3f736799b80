// The smallest coroutine for a long-lived task on a worker: it starts at
// once, is never awaited, frees its frame at its end, and turns an escaping
// exception into a warning. An idle relay is two of these suspended on a
// socket wait, so every byte of their frames counts per connection.
#pragma once

#include <poll.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <coroutine>
#include <exception>

#include "tunnel/tcp.hpp"
#include "tunnel/workers.hpp"

namespace ferrulink {

struct LeanTask {
  struct promise_type {
    LeanTask get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { WarnOnEscape{"a relay"}(std::current_exception()); }
  };
};

// Waiting on a socket, one way for both kinds of coroutine: co_await
// SocketWait{socket, wait_read} in a LeanTask, co_await WaitOn(socket,
// wait_read) in an asio::awaitable; each gives the wait's error. The event
// loop is edge-triggered and a wait is never tried at once, so a wait only
// follows a read, write or PollNow that found nothing to do.
struct SocketWait {
  TcpSocket& socket;
  asio::socket_base::wait_type what;
  asio::error_code ec{};

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    socket.async_wait(what, [this, h](const asio::error_code& e) {
      ec = e;
      h.resume();
    });
  }
  asio::error_code await_resume() const noexcept { return ec; }
};

inline asio::awaitable<asio::error_code> WaitOn(TcpSocket& socket, asio::socket_base::wait_type what) {
  asio::error_code ec;
  co_await socket.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The events of fd now (POLLIN, POLLRDHUP, POLLERR...), without waiting.
inline short PollNow(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

// co_await YieldTo{worker}: lets the worker's other ready work run first.
struct YieldTo {
  Worker& worker;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    asio::post(worker.executor(), [h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace ferrulink

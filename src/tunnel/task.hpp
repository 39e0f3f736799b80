// The smallest coroutine for a long-lived task on a worker: it starts at
// once, is never awaited, frees its frame at its end, and turns an escaping
// exception into a warning. An idle relay is two of these suspended on a
// socket wait, so every byte of their frames counts per connection.
#pragma once

#include <poll.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/recycling_allocator.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <coroutine>
#include <exception>
#include <utility>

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

// The wait after a read or write that failed with EAGAIN, or after a
// PollNow that showed the state the wait is for is not there: only a new
// event can end it. asio's own wait re-arms the descriptor with epoll_ctl
// every time, so that it also reports a state that is already there; here
// the event loop's edge-triggered registration is left as it is, and the
// wait costs no system call. Not after a short read: the end of stream
// that follows the data may already have been reported.
namespace edge {

using Reactor = asio::detail::reactor;

// The socket's descriptor, its state and its entry in the reactor.
template <class Socket>
struct Peek : Socket {
  using Socket::impl_;
};
template <class Socket>
auto& ImplOf(Socket& s) {
  return (s.*&Peek<Socket>::impl_).get_implementation();
}
// An acceptor keeps its implementation private, but an explicit
// instantiation may name a private member.
struct AcceptorTag {
  friend auto AcceptorImpl(AcceptorTag);
};
template <auto Member>
struct Expose {
  friend auto AcceptorImpl(AcceptorTag) { return Member; }
};
template struct Expose<&asio::ip::tcp::acceptor::impl_>;
inline auto& ImplOf(asio::ip::tcp::acceptor& a) {
  return (a.*AcceptorImpl(AcceptorTag{})).get_implementation();
}

inline int OpType(asio::socket_base::wait_type what) {
  return what == asio::socket_base::wait_write ? Reactor::write_op : Reactor::read_op;
}

template <class Handler>
class Op : public asio::detail::reactor_op {
 public:
  // From the thread's small cache of freed ops, as asio's own ops are.
  using Alloc = asio::detail::recycling_allocator<Op>;
  static Op* make(Handler&& h) {
    Op* p = Alloc().allocate(1);
    return new (p) Op(std::move(h));
  }

  explicit Op(Handler&& h) : reactor_op(asio::error_code(), &perform, &complete), handler_(std::move(h)) {}
  // Until the reactor has queued it, the op reports nothing: the reactor
  // tries an op once at once, and this one waits for an event.
  bool queued = false;

 private:
  static status perform(reactor_op* base) { return static_cast<Op*>(base)->queued ? done : not_done; }
  static void complete(void* owner, asio::detail::scheduler_operation* base, const asio::error_code&,
                       std::size_t) {
    auto* o = static_cast<Op*>(base);
    Handler h(std::move(o->handler_));
    asio::error_code ec = o->ec_;
    o->~Op();
    Alloc().deallocate(o, 1);
    if (owner) std::move(h)(ec);  // no owner: the loop is being destroyed
  }
  Handler handler_;
};

// Cancels the op through the slot of its handler (a race's loser).
class Cancel {
 public:
  Cancel(Reactor& r, Reactor::per_descriptor_data& d, int fd, int type)
      : r_(r), d_(d), fd_(fd), type_(type) {}
  void operator()(asio::cancellation_type_t t) {
    if (!!(t & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                asio::cancellation_type::total)))
      r_.cancel_ops_by_key(fd_, d_, type_, this);
  }

 private:
  Reactor& r_;
  Reactor::per_descriptor_data& d_;
  int fd_, type_;
};

template <class Socket, class Handler>
void Start(Socket& socket, asio::socket_base::wait_type what, Handler&& handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  Reactor& reactor = asio::use_service<Reactor>(socket.get_executor().context());
  auto& impl = ImplOf(socket);
  int type = OpType(what);
  auto* op = Op<std::decay_t<Handler>>::make(std::decay_t<Handler>(std::forward<Handler>(handler)));
  if (slot.is_connected()) {
    op->cancellation_key_ = &slot.template emplace<Cancel>(reactor, impl.reactor_data_, impl.socket_, type);
  }
  reactor.start_op(type, impl.socket_, impl.reactor_data_, op, false, true);
  op->queued = true;
}

}  // namespace edge

// co_await WaitEdge(socket, wait_read) in an asio::awaitable: see above.
// An acceptor's wait after an accept that found none works the same way.
template <class Socket = TcpSocket>
asio::awaitable<asio::error_code> WaitEdge(Socket& socket, asio::socket_base::wait_type what) {
  asio::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(asio::error_code)>(
      [&socket, what](auto handler) { edge::Start(socket, what, std::move(handler)); }, token);
  co_return ec;
}

// co_await SocketEdge{socket, wait_read} in a LeanTask: see above.
struct SocketEdge {
  TcpSocket& socket;
  asio::socket_base::wait_type what;
  asio::error_code ec{};

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    edge::Start(socket, what, [this, h](const asio::error_code& e) {
      ec = e;
      h.resume();
    });
  }
  asio::error_code await_resume() const noexcept { return ec; }
};

// Takes over a descriptor this process has just made non-blocking (accept4
// or socket with SOCK_NONBLOCK). asio learns that it is non-blocking, so
// that no ioctl makes it so once more, and that it is no duplicate of
// another descriptor, so that its close leaves the removal from the event
// loop to the kernel instead of an epoll_ctl of its own.
inline void AssignFresh(TcpSocket& socket, const asio::ip::tcp& protocol, int fd, asio::error_code& ec) {
  socket.assign(protocol, fd, ec);
  if (ec) return;
  namespace ops = asio::detail::socket_ops;
  auto& impl = edge::ImplOf(socket);
  impl.state_ = static_cast<ops::state_type>((impl.state_ & ~ops::possible_dup) | ops::user_set_non_blocking |
                                             ops::internal_non_blocking);
}

// The events of fd now (POLLIN, POLLRDHUP, POLLERR...), without waiting.
inline short PollNow(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

// What a write calls before it waits for its socket to take more: the relay
// watches the other socket for errors only while a write waits.
struct BeforeWait {
  void (*call)(void*, int) = nullptr;
  void* self = nullptr;
  int dir = 0;
  void operator()() const {
    if (call) call(self, dir);
  }
};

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

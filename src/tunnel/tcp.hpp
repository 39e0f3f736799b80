// Plain TCP for the engine: address texts, listeners, dials with a time
// limit, and the options every relayed connection gets.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrulink {

// A TCP socket bound to one worker's event loop (a smaller object than one
// with a polymorphic executor: an idle relay holds two).
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// "host:port", or "[host]:port" when host contains a colon.
std::string JoinHostPort(std::string_view host, long long port);

// Takes apart what JoinHostPort makes: "host:port", or "[host]:port" for a
// host with colons. Fails on a missing or out-of-range port and on stray
// brackets, so "[[::1]]:443" is refused.
Result<HostPort> SplitHostPort(std::string_view address);

// When a dial must be given up; none means no limit of the program's own.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// timeout in seconds: 0 is no limit, anything else counts from now (a
// negative one has run out already).
Deadline DialDeadline(int32_t timeout);

// TCP no-delay and keep-alive with a 15-second period, and non-blocking.
void TuneSocket(TcpSocket& socket);

// Opens a listener on address ("host:port"; an empty host is every address
// of both families). The listener carries the options of TuneSocket, which
// the connections it accepts inherit. With deferSeconds above 0, where the
// system has it, the kernel hands a connection over only once data has come
// (or that time has passed), so that a silent client holds no descriptor.
// Errors read "listen tcp ADDRESS: reason".
Result<asio::ip::tcp::acceptor> ListenTcp(asio::io_context& ctx, const std::string& address,
                                          int deferSeconds = 0);

// A listener on a listening descriptor that another process opened (a
// service manager's socket activation), with ListenTcp's options.
Result<asio::ip::tcp::acceptor> AdoptListener(asio::io_context& ctx, int fd, int deferSeconds);

// Connects socket (of the calling coroutine's executor) to address, trying
// each resolved address in turn, for as long as the system tries; the
// caller bounds it in time by cancelling it. On success the socket is tuned
// and non-blocking; on failure it is closed. Errors read "dial tcp ADDRESS:
// reason".
asio::awaitable<Err> DialTcp(const std::string& address, TcpSocket& socket);

// The next connection on acceptor, for ctx's event loop: non-blocking and
// closed on exec where the system can make it so in the accept itself.
// Waits while none is queued; the errors are the accept's. peer, if given,
// gets the client's address.
asio::awaitable<TcpSocket> AcceptTcp(asio::ip::tcp::acceptor& acceptor, asio::io_context& ctx,
                                     asio::error_code& ec, asio::ip::tcp::endpoint* peer = nullptr);

// The dial's error for a time limit that ran out.
Error DialTimedOut(const std::string& address);

}  // namespace ferrulink

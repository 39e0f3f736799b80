// Listening sockets that a service manager passed at start (socket
// activation): a tunnel whose listen address and port match one takes it
// instead of listening itself.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ferrulink {

// Before StartTunnels: the passed descriptors that are listening TCP
// sockets. Each is taken by at most one tunnel.
void OfferListeners(std::vector<int> fds);

// The passed socket bound to address ("host:port", an empty host being
// every address), if any; none when no passed socket matches.
std::optional<Result<asio::ip::tcp::acceptor>> TakeListener(asio::io_context& ctx, const std::string& address,
                                                            int deferSeconds);

}  // namespace ferrulink

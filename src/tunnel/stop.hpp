// Stopping gracefully: the accept loops end and close their listening
// descriptors, while the connections already accepted go on.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstddef>

namespace ferrulink {

// Held by an accept loop for its life: StopAccepting closes its acceptor
// on the acceptor's own worker.
class AcceptStop {
 public:
  explicit AcceptStop(asio::ip::tcp::acceptor& acceptor);
  AcceptStop(const AcceptStop&) = delete;
  AcceptStop& operator=(const AcceptStop&) = delete;
  ~AcceptStop();

 private:
  size_t id_;
};

// Ends every accept loop: each closes its descriptor of the listening
// socket. A socket that a service manager passed stays open in its hands,
// so the clients that come meanwhile wait in its queue for the next start.
void StopAccepting();

// Whether StopAccepting was called: an accept loop whose accept fails then
// ends instead of reporting.
bool AcceptStopped();

// Connections open on every worker, from their accept to the end of their relay.
size_t OpenConnections();

}  // namespace ferrulink

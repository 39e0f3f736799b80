// Blocking steps over a TlsChannel on a socket, for the channel tests:
// every wait bounded.
#pragma once

#include <poll.h>

#include "tunnel/tls_channel.hpp"

namespace ferrulink::test {

inline bool WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 10000) == 1;
}

// Waits for what the channel asked for.
inline bool WaitFor(int fd, TlsChannel::Io io) {
  return WaitFor(fd, static_cast<short>(io == TlsChannel::Io::kWantWrite ? POLLOUT : POLLIN));
}

// Writes out everything the channel holds.
inline bool FlushAll(TlsChannel& c, int fd) {
  for (int i = 0; i < 10000; ++i) {
    TlsChannel::Io io = c.flush();
    if (io == TlsChannel::Io::kDone) return true;
    if (io != TlsChannel::Io::kWantWrite || !WaitFor(fd, POLLOUT)) return false;
  }
  return false;
}

}  // namespace ferrulink::test

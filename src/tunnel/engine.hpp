// The tunnel engine: listeners, accept loops, backend dials and the relay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/model.hpp"

namespace ferrulink {

// Tunnels whose listener has not failed. The service sets it before the
// first tunnel starts; a tunnel that cannot listen takes one off, and the
// one that takes the last ends the process with exit code 4.
extern std::atomic<int64_t> gActiveTunnels;

// How long a client of a TLS listener has for its handshake, counted from
// the backend connection's opening; one that has not finished by then is
// closed like a failed handshake, with its backend connection, silently.
inline constexpr std::chrono::seconds kClientHandshakeLimit{20};

// Starts one tunnel task per tunnel on the worker pool and returns once
// every tunnel listens or has failed to (so that clients can connect when
// it returns). A tunnel that cannot listen is dropped with a warning; when
// none is left the process ends with exit code 4. mono: messages without
// colour.
void StartTunnels(const std::vector<Tunnel>& tunnels, bool mono);

// Listening descriptors, one per accepting worker of each tunnel, may take
// at most this share of the descriptor limit (1/kAcceptShare); the rest is
// left for connections.
inline constexpr uint64_t kAcceptShare = 4;

// How many workers accept each of tunnels, each through a descriptor of its
// own: every worker while the tunnels' listening descriptors stay within
// their share of fileLimit, fewer otherwise, one at the least.
size_t AcceptersPerTunnel(size_t tunnels, size_t workers, uint64_t fileLimit);

}  // namespace ferrulink

// Metrics in the Prometheus text format. Every worker thread counts in a
// block of its own (relaxed atomics that only it writes); a scrape sums the
// blocks, so the data path shares nothing. The listener runs on a thread of
// its own and never touches a tunnel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/model.hpp"

namespace ferrulink {

struct ConnRecord;

// The upper bounds (seconds) of the handshake and dial histograms.
inline constexpr double kLatencyBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,   0.25,   0.5,   1,    2.5,   5};

// The handshake failure reasons the metrics tell apart (a bounded set:
// OpenSSL's reason texts are sorted into these).
enum class HandshakeFailure : uint8_t {
  kCertificate,
  kNoSharedCipher,
  kProtocolVersion,
  kTimeout,
  kClosed,
  kOther,
  kCount
};
HandshakeFailure ClassifyHandshakeFailure(std::string_view reason);

// Set up before the workers start; off until then.
void SetupMetrics(const std::vector<std::string>& tunnelLabels);
bool MetricsOn();

// Counted on the calling thread's block; nothing when the metrics are off.
void CountAccepted(size_t tunnel);
void CountDial(size_t tunnel, std::chrono::steady_clock::duration took, bool failed);
void CountHandshake(size_t tunnel, std::chrono::steady_clock::duration took, const Err& failure,
                    bool timedOut);
void CountEnded(const ConnRecord& r);

// The exposition text of everything counted so far.
std::string MetricsText();

// The listener: "HOST:PORT" or "unix:/path", serving GET /metrics.
Err StartMetricsListener(const std::string& address);

// Starts what the configuration's optional keys ask for (before the
// tunnels); a failure is a warning and the tunnels run without it.
void StartObserving(const Config& config, bool mono);

}  // namespace ferrulink

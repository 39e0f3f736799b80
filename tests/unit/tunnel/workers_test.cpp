#include "tunnel/workers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace ferrulink {
namespace {

// Every worker accepts, and the one that polls sees each new connection
// first; kept connections must still spread over the pool. A connection
// stays with the worker that accepted it unless another holds fewer.
TEST(Workers, AcceptedConnectionsGoWhereTheFewestAre) {
  StartWorkers(true);
  const size_t n = WorkerCount();
  if (n < 2) GTEST_SKIP() << "one worker";
  Worker& poller = WorkerAt(0);
  EXPECT_EQ(&WorkerForAccepted(poller), &poller);  // a tie stays put
  for (size_t i = 0; i < 4 * n; ++i) WorkerForAccepted(poller).relayStarted();
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(WorkerAt(i).relays(), 4u) << "worker " << i;
  EXPECT_EQ(&WorkerForAccepted(poller), &poller);

  // A connection ends on its own worker's thread.
  for (size_t i = 0; i < n; ++i) {
    Worker& w = WorkerAt(i);
    std::promise<void> done;
    asio::post(w.executor(), [&] {
      for (int k = 0; k < 4; ++k) w.relayEnded();
      done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(w.relays(), 0u);
  }
}

// A worker hands freed memory back a second after its last connection
// ended; here every worker does so at the same moment. Where glibc's
// allocator has not served anything yet (a sanitizer's or a preloaded
// allocator serves malloc), trims that meet there must not break it.
TEST(Workers, TrimsOfAllWorkersAtOnce) {
  StartWorkers(true);
  const size_t n = WorkerCount();
  std::vector<std::promise<void>> ended(n);
  for (size_t i = 0; i < n; ++i) {
    Worker& w = WorkerAt(i);
    asio::post(w.executor(), [&w, &done = ended[i]] {
      w.relayStarted();
      w.relayEnded();
      done.set_value();
    });
  }
  for (auto& e : ended) e.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (size_t i = 0; i < n; ++i) {
    std::promise<void> alive;
    asio::post(WorkerAt(i).executor(), [&alive] { alive.set_value(); });
    EXPECT_EQ(alive.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "worker " << i;
  }
}

}  // namespace
}  // namespace ferrulink

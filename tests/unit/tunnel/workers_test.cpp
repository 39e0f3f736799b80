#include "tunnel/workers.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <new>
#include <thread>
#include <vector>

#include "base/memory.hpp"
#include "tunnel/task.hpp"

namespace ferrulink {
namespace {

// Every worker accepts, and the one that polls sees each new connection
// first; kept connections must still spread over the pool. A connection
// stays with the worker that accepted it unless another holds fewer.
TEST(Workers, AcceptedConnectionsGoWhereTheFewestAre) {
  ASSERT_FALSE(StartWorkers(true));
  const size_t n = WorkerCount();
  if (n < 2) GTEST_SKIP() << "one worker";
  Worker& poller = WorkerAt(0);
  EXPECT_EQ(&WorkerForAccepted(poller), &poller);  // a tie stays put
  for (size_t i = 0; i < 4 * n; ++i) WorkerForAccepted(poller).connectionStarted();
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(WorkerAt(i).connections(), 4u) << "worker " << i;
  EXPECT_EQ(&WorkerForAccepted(poller), &poller);

  // A connection ends on its own worker's thread.
  for (size_t i = 0; i < n; ++i) {
    Worker& w = WorkerAt(i);
    std::promise<void> done;
    asio::post(w.executor(), [&] {
      for (int k = 0; k < 4; ++k) w.connectionEnded();
      done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(w.connections(), 0u);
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
      w.connectionStarted();
      w.connectionEnded();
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

// An allocation that fails in a task, in a relay's lean task, or in a bare
// handler of the event loop ends that work alone: counted for the accept
// loops' report, and the worker goes on serving.
asio::awaitable<void> failingTask() {
  co_await asio::post(CurrentWorker().executor(), asio::use_awaitable);
  throw std::bad_alloc();
}

LeanTask failingLeanTask(std::promise<void>& entered) {
  entered.set_value();
  throw std::bad_alloc();
  co_return;
}

TEST(Workers, AFailedAllocationEndsOnlyItsTask) {
  ASSERT_FALSE(StartWorkers(true));
  Worker& w = WorkerAt(0);
  TakeLostToMemory();
  asio::co_spawn(w.executor(), failingTask(), WarnOnEscape{"a connection task"});
  std::promise<void> entered;
  asio::post(w.executor(), [&entered] { failingLeanTask(entered); });
  entered.get_future().wait();
  asio::post(w.executor(), [] { throw std::bad_alloc(); });
  int64_t lost = 0;
  for (int i = 0; i < 500 && lost < 3; ++i) {
    std::promise<void> alive;
    asio::post(w.executor(), [&alive] { alive.set_value(); });
    ASSERT_EQ(alive.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    lost += TakeLostToMemory();
  }
  EXPECT_EQ(lost, 3);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The reserve is what a failed operator new gives up first: the allocation
// is retried, and fails only when none is left. Until it is made again
// memory counts as short. (The sanitizers' allocators end the process on an
// allocation that large instead of failing it.)
TEST(MemoryGuard, AFailedAllocationSpendsTheReserveFirst) {
  InstallMemoryGuard();
  ASSERT_TRUE(EnsureMemoryReserve());
  EXPECT_FALSE(MemoryShort());
  uint32_t before = MemoryShortages();
  // Beyond PTRDIFF_MAX: no allocator serves it, on 32 bits either.
  volatile size_t huge = SIZE_MAX / 2 + 1;
  EXPECT_THROW(::operator delete(::operator new(huge)), std::bad_alloc);
  EXPECT_TRUE(MemoryShort());
  EXPECT_GE(MemoryShortages(), before + 2);  // the reserve spent, then the failure
  ASSERT_TRUE(EnsureMemoryReserve());
  EXPECT_FALSE(MemoryShort());
}
#endif

}  // namespace
}  // namespace ferrulink

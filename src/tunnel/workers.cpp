#include "tunnel/workers.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "ferrulink_platform.h"
#if FERRULINK_HAVE_MALLOC_TRIM
#include <malloc.h>
#endif
#if FERRULINK_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#include <asio/detail/reactor.hpp>
#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>

#include "base/build.hpp"
#include "base/forever.hpp"
#include "base/memory.hpp"
#include "console/status.hpp"

namespace ferrulink {
namespace {

// Spare buffers and pipes a worker keeps between bursts.
constexpr size_t kSpareBuffers = 32;
constexpr size_t kSparePipes = 32;
#if FERRULINK_HAVE_F_SETPIPE_SZ
constexpr int kPipeSize = 256 * 1024;
#endif
#if FERRULINK_HAVE_MALLOC_TRIM
constexpr auto kTrimDelay = std::chrono::seconds(1);
// Ends after which memory is handed back while other connections stay
// open: a few are not worth the walk over the heap.
constexpr size_t kTrimAfter = 64;
// One trim at a time: where glibc's allocator has served nothing yet (a
// sanitizer's or a preloaded allocator serves malloc), its first trim sets
// it up unguarded, and another thread trimming meanwhile walks bins not yet
// made and crashes.
std::mutex gTrimming;
#endif

// Never destroyed: the threads run their loops until the process ends, so
// no destructor may pull a loop away from under them at exit.
Forever<std::vector<std::unique_ptr<Worker>>> gWorkersKept;
std::vector<std::unique_ptr<Worker>>& gWorkers = *gWorkersKept;
thread_local Worker* tCurrent = nullptr;
bool gMono = false;  // written once, before the threads start

// After a burst of work the loop keeps polling for a moment before it
// sleeps: waking a sleeping thread costs more (tens of microseconds on a
// virtual machine) than relaying a small message, and a reply often comes
// back within that moment.
constexpr auto kSpin = std::chrono::microseconds(50);

void RunWorkerLoop(asio::io_context& ctx) {
  using Clock = std::chrono::steady_clock;
  while (ctx.run_one() > 0) {
    auto until = Clock::now() + kSpin;
    while (Clock::now() < until) {
      if (ctx.poll() > 0) until = Clock::now() + kSpin;
    }
  }
}

// A handler that throws (an allocation failing outside any task, in the
// event loop's own bookkeeping) loses only its own work: the loop goes on.
void RunWorker(Worker* w) {
  tCurrent = w;
  auto guard = asio::make_work_guard(w->context());
  for (;;) {
    try {
      RunWorkerLoop(w->context());
      return;
    } catch (const std::bad_alloc&) {
      NoteLostToMemory();
    } catch (...) {
      WarnOnEscape{"an event loop"}(std::current_exception());
    }
  }
}

// Coroutine frames live on the heap, so a worker's stack holds only the
// event loop and the calls of one step (OpenSSL's included). Eight
// megabytes each would spend an address-space limit on stacks alone.
constexpr size_t kWorkerStack = 1024 * 1024;

void* workerThread(void* w) {
  RunWorker(static_cast<Worker*>(w));
  return nullptr;
}

// 0, or the error number of pthread_create.
int startThread(Worker* w) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return EAGAIN;
  pthread_attr_setstacksize(&attr, kWorkerStack);  // the default serves where refused
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int e = pthread_create(&id, &attr, workerThread, w);
  pthread_attr_destroy(&attr);
  return e;
}

}  // namespace

unsigned UsableCores() {
#if FERRULINK_HAVE_SCHED_GETAFFINITY
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
#elif FERRULINK_HAVE_SC_NPROCESSORS_ONLN
  // Every online processor: a narrower affinity mask is not seen.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
#else
  int n = 1;
#endif
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::unique_ptr<char[]> Worker::takeBuffer() {
  if (buffers_.empty()) return std::make_unique_for_overwrite<char[]>(kBufferSize);
  std::unique_ptr<char[]> b = std::move(buffers_.back());
  buffers_.pop_back();
  return b;
}

void Worker::putBuffer(std::unique_ptr<char[]> buffer) {
  if (buffer && buffers_.size() < kSpareBuffers) buffers_.push_back(std::move(buffer));
}

Pipe Worker::takePipe() {
  if (!pipes_.empty()) {
    Pipe p = pipes_.back();
    pipes_.pop_back();
    return p;
  }
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
#if FERRULINK_HAVE_F_SETPIPE_SZ
  // Larger than the default 64 KiB, so that a bulk transfer takes fewer
  // calls; where the system refuses, the default serves.
  fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
#endif
  return {fds[0], fds[1]};
}

void Worker::putPipe(Pipe pipe) {
  if (!pipe) return;
  if (pipes_.size() < kSparePipes) {
    pipes_.push_back(pipe);
  } else {
    dropPipe(pipe);
  }
}

void Worker::dropPipe(Pipe pipe) {
  if (!pipe) return;
  close(pipe.rd);
  close(pipe.wr);
}

void Worker::connectionEnded() {
  if (connections_.fetch_sub(1, std::memory_order_relaxed) == 1) {
    buffers_.clear();
    for (Pipe p : pipes_) dropPipe(p);
    pipes_.clear();
  }
#if FERRULINK_HAVE_MALLOC_TRIM
  ++freed_;
  if (trimArmed_) {
    busy_ = true;
  } else {
    armTrim();
  }
#endif
}

#if FERRULINK_HAVE_MALLOC_TRIM
// The allocator keeps what a burst of connections freed; once a second has
// passed without a connection ending, hand it back. Never on the data path.
void Worker::armTrim() {
  trimArmed_ = true;
  busy_ = false;
  trim_.expires_after(kTrimDelay);
  trim_.async_wait([this](const asio::error_code& ec) {
    trimArmed_ = false;
    if (ec) return;
    if (busy_) {
      armTrim();
    } else if (connections() == 0 || freed_ >= kTrimAfter) {
      freed_ = 0;
      std::lock_guard<std::mutex> one(gTrimming);
      malloc_trim(0);
    }
  });
}
#endif

Worker::~Worker() {
  for (Pipe p : pipes_) dropPipe(p);
}

Err StartWorkers(bool mono) {
  static std::once_flag once;
  static Err failed;
  std::call_once(once, [mono] {
    gMono = mono;
    unsigned n = UsableCores();
    // A worker that cannot be made (memory, descriptors or threads short)
    // is left out: the pool serves with those that run, and fails only
    // without any.
    std::vector<std::unique_ptr<Worker>> made;
    for (unsigned i = 0; i < n; ++i) {
      try {
        made.push_back(std::make_unique<Worker>());
        // The event loop's own descriptors are made now rather than at the
        // worker's first connection, so that the process holds a fixed set.
        asio::use_service<asio::detail::reactor>(made.back()->context());
      } catch (const std::system_error& e) {
        if (made.size() > i) made.pop_back();
        failed = SysError("start worker", e.code().value());
        break;
      } catch (const std::bad_alloc&) {
        if (made.size() > i) made.pop_back();
        failed = SysError("start worker", ENOMEM);
        break;
      }
    }
    // Registered before its thread starts, since the thread reads the pool;
    // one whose thread cannot start was never seen by any other thread.
    for (auto& w : made) {
      gWorkers.push_back(std::move(w));
      if (int e = startThread(gWorkers.back().get())) {
        gWorkers.pop_back();
        failed = SysError("start worker thread", e);
        break;
      }
    }
    if (!gWorkers.empty()) failed.reset();
  });
  return failed;
}

size_t WorkerCount() { return gWorkers.size(); }

Worker& WorkerAt(size_t index) { return *gWorkers[index % gWorkers.size()]; }

Worker& WorkerForAccepted(Worker& from) {
  Worker* lightest = &from;
  for (auto& w : gWorkers) {
    if (w->connections() < lightest->connections()) lightest = w.get();
  }
  return *lightest;
}

Worker& CurrentWorker() { return tCurrent != nullptr ? *tCurrent : WorkerAt(0); }

void WarnOnEscape::operator()(std::exception_ptr e) const noexcept {
  if (!e) return;
  // Nothing here may throw: this ends a task that could not be ended any
  // other way, from places that cannot take an exception.
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    // Counted, and reported by the accept loops, which back off for it.
    NoteLostToMemory();
  } catch (const std::exception& x) {
    try {
      Warn(gMono, "Unexpected failure in %s: %s.", {task, std::string(x.what())});
    } catch (...) {
      NoteLostToMemory();
    }
  } catch (...) {
    try {
      Warn(gMono, "Unexpected failure in %s: %s.", {task, std::string("unknown exception")});
    } catch (...) {
      NoteLostToMemory();
    }
  }
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

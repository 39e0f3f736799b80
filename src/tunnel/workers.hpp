// The worker pool: one event loop per core the process may run on. A
// connection lives on one worker from accept to close, so its data path
// takes no lock; buffers and pipes come from the worker's own pools.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ferrulink_platform.h"

namespace ferrulink {

// The cores in the process's affinity mask (taskset, cgroups), at least 1;
// without sched_getaffinity, the online processors.
unsigned UsableCores();

// A pipe for splice(2): both ends non-blocking.
struct Pipe {
  int rd = -1, wr = -1;
  explicit operator bool() const { return rd >= 0; }
};

class Worker {
 public:
  static constexpr size_t kBufferSize = 32 * 1024;

  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Pools, used only from this worker's thread. A taken buffer or pipe goes
  // back with put (clean) or is dropped (a pipe still holding bytes).
  std::unique_ptr<char[]> takeBuffer();
  void putBuffer(std::unique_ptr<char[]> buffer);
  Pipe takePipe();  // an invalid Pipe when none can be made (errno set)
  void putPipe(Pipe pipe);
  static void dropPipe(Pipe pipe);

  // Connections alive on this worker (from the accept to the relay's end).
  // When the last one ends the pools are emptied, so that an idle service
  // holds no spare pipe or buffer; once a second has passed in which none
  // ended, what the ended ones freed goes back to the system, whether or
  // not others are still open (where malloc_trim exists). A connection is
  // counted by the thread that hands it to the worker, so the count may be
  // read and raised from any thread; it ends on the worker's own thread.
  void connectionStarted() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void connectionEnded();
  size_t connections() const { return connections_.load(std::memory_order_relaxed); }

  ~Worker();

 private:
  asio::io_context ctx_{1};
  std::atomic<size_t> connections_{0};
#if FERRULINK_HAVE_MALLOC_TRIM
  void armTrim();

  size_t freed_ = 0;  // connections ended since memory last went back
  asio::steady_timer trim_{ctx_};
  bool trimArmed_ = false, busy_ = false;
#endif
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<Pipe> pipes_;
};

// Starts the pool once (the threads run for the life of the process);
// mono is the colour choice of the warnings the workers print themselves.
// A worker that cannot be started is left out; the error when none could.
Err StartWorkers(bool mono);
size_t WorkerCount();
Worker& WorkerAt(size_t index);
// The worker that takes a connection accepted on from: from itself, unless
// another holds fewer connections. Every worker accepts, and the one that
// polls sees a new connection first; this keeps kept connections spread.
// (A slack of a few connections kept more at home but let four bulk
// transfers share one core.)
Worker& WorkerForAccepted(Worker& from);
// The worker whose thread is running the caller.
Worker& CurrentWorker();

// Completion of a task: an exception that escaped it becomes a warning
// naming the task, never a silent loss or the end of the process. A failed
// allocation is counted instead (see NoteLostToMemory): the accept loops
// report those at the pace of their back-off.
struct WarnOnEscape {
  std::string_view task;
  void operator()(std::exception_ptr e) const noexcept;
};

}  // namespace ferrulink

// One direction of a plain relay, moved without waiting: the part of the
// copy that makes system calls, apart from the waits, so that it can be
// tried on any pair of descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tunnel/workers.hpp"

namespace ferrulink {

// What the direction needs next.
enum class Step {
  kDrained,  // the source has nothing more for now; nothing is held
  kBlocked,  // the destination is full; bytes are held until it is writable
  kYield,    // a long burst: let the worker's other connections run first
  kEnd,      // end of stream from the source, everything before it written
  kFail,     // a read or write failed; what was held is lost
};

// The bytes of one direction in flight: in a pipe (splice) or, where splice
// cannot be used, in a buffer. Both come from the worker's pools and go
// back as soon as nothing is held.
struct Flow {
  Pipe pipe;
  size_t held = 0;
  std::unique_ptr<char[]> buffer;
  size_t offset = 0, length = 0;
  bool noSplice = false;
  bool large = false;  // the last call moved a lot: the next one splices at once
  uint64_t total = 0;  // bytes taken from the source so far

  // Returns what is held to the pool, or drops a pipe that still holds bytes.
  void release(Worker& w);
};

// Moves bytes from src to dst (non-blocking descriptors) until one of the
// steps above. Tries splice first and keeps to read/write once splice is
// refused (EINVAL, ENOSYS) or no pipe can be made; a build without splice
// (see ferrulink_platform.h) always reads and writes.
Step Pump(Worker& w, int src, int dst, Flow& flow);

}  // namespace ferrulink

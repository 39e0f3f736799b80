#include "tunnel/pump.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/build.hpp"
#include "ferrulink_platform.h"

namespace ferrulink {
namespace {

// Bytes one Pump call moves before it lets the worker's other connections
// have their turn.
constexpr size_t kBurst = 4 * 1024 * 1024;
// Asks splice for as much as the pipe takes.
constexpr size_t kSpliceChunk = 1024 * 1024;
// The first read after a wait goes through a buffer this large: for a few
// hundred bytes a read and a send cost less than two splices and a pipe,
// and a read that comes back short shows that nothing more is waiting.
// Only a read that fills it turns the rest of the burst over to splice,
// and after a burst of more than kLargeBurst the next one splices at once.
constexpr size_t kSmallRead = 4 * 1024;
constexpr size_t kLargeBurst = 16 * 1024;

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

#if FERRULINK_HAVE_SPLICE
constexpr bool kSplice = true;
ssize_t spliceSome(int from, int to, size_t n) {
  return splice(from, nullptr, to, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}
#else
// Without splice no pipe is ever taken, so nothing is held in one.
constexpr bool kSplice = false;
ssize_t spliceSome(int, int, size_t) {
  errno = ENOSYS;
  return -1;
}
#endif

// Drains what the flow holds into dst: true when nothing is held any more;
// false with step set otherwise.
bool drain(int dst, Flow& f, Step& step) {
  while (f.held > 0) {
    ssize_t n = spliceSome(f.pipe.rd, dst, f.held);
    if (n > 0) {
      f.held -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      step = n < 0 && wouldBlock(errno) ? Step::kBlocked : Step::kFail;
      return false;
    }
  }
  while (f.offset < f.length) {
    ssize_t n = send(dst, f.buffer.get() + f.offset, f.length - f.offset, MSG_NOSIGNAL);
    if (n > 0) {
      f.offset += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      step = n < 0 && wouldBlock(errno) ? Step::kBlocked : Step::kFail;
      return false;
    }
  }
  return true;
}

// Reads once into a buffer on the stack and sends what came at once; what
// dst does not take is kept in the flow's buffer. Returns true with step
// unset when a full buffer came (more is likely waiting: splice it).
bool copySmall(Worker& w, int src, int dst, Flow& f, Step& step, size_t& moved) {
  char small[kSmallRead];
  ssize_t n;
  do {
    n = recv(src, small, sizeof small, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    step = n == 0 ? Step::kEnd : wouldBlock(errno) ? Step::kDrained : Step::kFail;
    if (step != Step::kFail) f.release(w);
    return false;
  }
  size_t length = static_cast<size_t>(n), sent = 0;
  moved = length;
  while (sent < length) {
    ssize_t m = send(dst, small + sent, length - sent, MSG_NOSIGNAL);
    if (m > 0) {
      sent += static_cast<size_t>(m);
    } else if (m < 0 && errno == EINTR) {
      continue;
    } else if (m < 0 && wouldBlock(errno)) {
      if (!f.buffer) f.buffer = w.takeBuffer();
      std::memcpy(f.buffer.get(), small + sent, length - sent);
      f.offset = 0;
      f.length = length - sent;
      step = Step::kBlocked;
      return false;
    } else {
      step = Step::kFail;
      return false;
    }
  }
  if (length == sizeof small) return true;
  // A short read emptied the socket (or stopped at an urgent mark): the
  // wait that follows looks at the socket's state when it starts, so no
  // second read is needed to learn that it would block.
  f.release(w);
  step = Step::kDrained;
  return false;
}

}  // namespace

void Flow::release(Worker& w) {
  if (held == 0) {
    w.putPipe(pipe);
  } else {
    Worker::dropPipe(pipe);
  }
  pipe = {};
  held = 0;
  w.putBuffer(std::move(buffer));
  offset = length = 0;
}

namespace {

// One Pump call; moved counts the bytes it moved.
Step burst(Worker& w, int src, int dst, Flow& f, size_t& moved) {
  Step step = Step::kFail;
  if (!kSplice) f.noSplice = true;
  if (!f.noSplice && !f.large) {
    if (!drain(dst, f, step)) return step;
    if (!copySmall(w, src, dst, f, step, moved)) return step;
  }
  while (moved < kBurst) {
    if (!drain(dst, f, step)) return step;
    if (!f.noSplice && !f.pipe) {
      f.pipe = w.takePipe();
      if (!f.pipe) f.noSplice = true;
    }
    ssize_t n;
    if (!f.noSplice) {
      n = spliceSome(src, f.pipe.wr, kSpliceChunk);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        f.noSplice = true;
        w.putPipe(f.pipe);
        f.pipe = {};
        continue;
      }
      if (n > 0) f.held = static_cast<size_t>(n);
    } else {
      if (!f.buffer) f.buffer = w.takeBuffer();
      n = recv(src, f.buffer.get(), Worker::kBufferSize, 0);
      if (n > 0) {
        f.offset = 0;
        f.length = static_cast<size_t>(n);
      }
    }
    if (n > 0) {
      moved += static_cast<size_t>(n);
    } else if (n == 0) {
      f.release(w);
      return Step::kEnd;
    } else if (errno == EINTR) {
      continue;
    } else if (wouldBlock(errno)) {
      f.release(w);
      return Step::kDrained;
    } else {
      return Step::kFail;
    }
  }
  return Step::kYield;
}

}  // namespace

Step Pump(Worker& w, int src, int dst, Flow& f) {
  size_t moved = 0;
  Step step = burst(w, src, dst, f, moved);
  f.large = moved > kLargeBurst;
  f.total += moved;
  return step;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

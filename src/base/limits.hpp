// The descriptor limit: raised for the service, the original handed on to
// the commands the program starts; and closing what a child must not keep.
#pragma once

namespace ferrulink {

// Raises the soft RLIMIT_NOFILE to the hard limit and remembers the limit
// the process was started with. Silent: a limit that cannot be raised is
// kept as it is.
void RaiseFileLimit();

// Puts back the limit the process was started with. Async-signal-safe: for
// a child between fork and exec.
void RestoreFileLimit();

// Closes the descriptors from first on, all but keep (-1: none kept).
// Async-signal-safe: it runs in forked children, one of them forked in a
// signal handler.
void CloseFrom(int first, int keep = -1);

// The limit the process was started with, for as long as the scope lasts:
// for posix_spawn, which has no hook of its own. Start-up only, while the
// process runs a single thread.
class StartedFileLimit {
 public:
  StartedFileLimit() { RestoreFileLimit(); }
  ~StartedFileLimit();
  StartedFileLimit(const StartedFileLimit&) = delete;
  StartedFileLimit& operator=(const StartedFileLimit&) = delete;
};

}  // namespace ferrulink

#include "base/limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include "base/build.hpp"
#include "ferrulink_platform.h"

namespace ferrulink {
namespace {

// Written once at start-up, before any other thread or child exists.
rlimit gStarted{};
rlimit gRaised{};
bool gChanged = false;

}  // namespace

void CloseFrom(int first, int keep) {
#if FERRULINK_HAVE_CLOSE_RANGE
  if (keep < 0 && ::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
#elif FERRULINK_HAVE_CLOSEFROM
  if (keep < 0) {
    ::closefrom(first);
    return;
  }
#endif
  rlimit lim{};
  rlim_t last = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) {
    if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
  }
}

void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  // Stored only after setrlimit succeeded, so a failed raise leaves nothing to restore.
  gStarted = lim;
  gRaised = raised;
  gChanged = true;
}

void RestoreFileLimit() {
  if (gChanged) ::setrlimit(RLIMIT_NOFILE, &gStarted);
}

StartedFileLimit::~StartedFileLimit() {
  if (gChanged) ::setrlimit(RLIMIT_NOFILE, &gRaised);
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_COMMON)

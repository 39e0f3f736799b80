/*
 * Raises the soft descriptor limit to the hard one and switches back for started commands. The
 * saved limits and gChanged link the functions: until RaiseFileLimit has succeeded, the others do
 * nothing.
 */
#include "base/limits.hpp"

#include <sys/resource.h>

#include "base/build.hpp"

namespace ferrulink {
namespace {

// Written once at start-up, before any other thread or child exists.
rlimit gStarted{};
rlimit gRaised{};
bool gChanged = false;

}  // namespace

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

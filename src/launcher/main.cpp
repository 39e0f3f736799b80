#include <exception>
#include <new>
#include <string>

#include "base/limits.hpp"
#include "base/memory.hpp"
#include "base/options.hpp"
#include "console/status.hpp"
#include "launcher/modes.hpp"

#if defined(__SANITIZE_THREAD__)
#include <signal.h>
#include <unistd.h>

// The end-to-end tests run the program with a clean environment; a race
// report must still end it, so that no test passes over one.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
#endif

namespace {

// Written without building anything: memory is what is missing.
[[noreturn]] void startFailedForMemory() {
  ferrulink::WriteErr("ABORTED: Unexpected failure in start-up: out of memory.\n");
  ferrulink::WriteOut("\n");
  ferrulink::ExitProcess(4);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer sets up a thread's signal state on first use; when that
  // first use is a shutdown signal arriving outside a blocking call, the
  // signal is dropped. A null signal to ourselves sets it up in advance.
  kill(getpid(), 0);
#endif
  // Relays take two descriptors each; the soft limit of 1024 most systems
  // start with would hold only some 500 of them.
  ferrulink::RaiseFileLimit();
  ferrulink::InstallMemoryGuard();
  // Without the reserve a failed allocation finds no memory even for the
  // exception that reports it, and the process ends in std::terminate.
  if (!ferrulink::EnsureMemoryReserve()) startFailedForMemory();
  // What fails without a message of its own (memory or threads short while
  // starting) is still reported with its cause, as a failure of the
  // environment, rather than aborting.
  try {
    ferrulink::runMain(argc, argv);
  } catch (const std::bad_alloc&) {
    startFailedForMemory();  // formatting the cause would need memory again
  } catch (const std::exception& e) {
    try {
      ferrulink::Fatal(4, ferrulink::gOptions.Mono, "Unexpected failure in %s: %s.",
                       {"start-up", std::string(e.what())});
    } catch (...) {
    }
    startFailedForMemory();
  }
}

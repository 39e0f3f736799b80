#include "base/limits.hpp"
#include "launcher/modes.hpp"

#if defined(__SANITIZE_THREAD__)
#include <signal.h>
#include <unistd.h>

// The end-to-end tests run the program with a clean environment; a race
// report must still end it, so that no test passes over one.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
#endif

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
  ferrulink::runMain(argc, argv);
}

#include "launcher/modes.hpp"

#if defined(__SANITIZE_THREAD__)
// The end-to-end tests run the program with a clean environment; a race
// report must still end it, so that no test passes over one.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
#endif

int main(int argc, char** argv) { ferrulink::runMain(argc, argv); }

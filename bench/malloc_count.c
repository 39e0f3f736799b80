// Counts the allocations (malloc, calloc, realloc, the aligned ones) of a
// process it is preloaded into, and every 100 ms writes the total so far to
// $MALLOC_COUNT_DIR/PID: a figure per connection is the difference of two
// readings over a counted load. Forked children count on with their own file.
// The line also names the writing thread, which a system call count leaves out.
//   cc -O2 -shared -fPIC -pthread -o malloc_count.so bench/malloc_count.c
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_ulong calls;
static __thread int quiet;  // the writer's own allocations do not count

void* malloc(size_t n) {
  if (!quiet) atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t k, size_t n) {
  if (!quiet) atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_calloc(k, n);
}
void* realloc(void* p, size_t n) {
  if (!quiet) atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  if (!quiet) atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}

// Read at start: a program may clear its environment (nginx's workers do).
static char dir[256];

static void* writer(void* unused) {
  (void)unused;
  quiet = 1;
  if (!dir[0]) return NULL;
  char path[512], tmp[600];
  snprintf(path, sizeof path, "%s/%d", dir, (int)getpid());
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  for (;;) {
    FILE* f = fopen(tmp, "w");
    if (f) {
      fprintf(f, "%lu %d\n", atomic_load(&calls), (int)gettid());
      fclose(f);
      rename(tmp, path);
    }
    struct timespec ts = {0, 100000000};
    nanosleep(&ts, NULL);
  }
  return NULL;
}

static void start(void) {
  pthread_t t;
  if (pthread_create(&t, NULL, writer, NULL) == 0) pthread_detach(t);
}

__attribute__((constructor)) static void init(void) {
  const char* d = getenv("MALLOC_COUNT_DIR");
  if (d) snprintf(dir, sizeof dir, "%s", d);
  pthread_atfork(NULL, NULL, start);
  start();
}

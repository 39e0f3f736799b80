#include "base/memory.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/build.hpp"

namespace ferrulink {
namespace {

// Enough for the frames, operations and texts of the tasks running at the
// moment memory runs out to end and free what they hold. In slices: each
// failed allocation frees one, so that workers failing at the same moment
// each find one, and the first slice spent already stops new work.
constexpr size_t kSlices = 8;
constexpr size_t kSliceBytes = 256 * 1024;

std::atomic<void*> gReserve[kSlices];
std::atomic<bool> gArmed{false};  // the reserve was made once
std::atomic<uint32_t> gShortages{0};
std::atomic<int64_t> gLost{0};

// Runs inside a failed operator new, on any thread: the allocation is
// retried after a slice of the reserve is freed; with none left, it fails.
void spendReserve() {
  gShortages.fetch_add(1, std::memory_order_relaxed);
  for (std::atomic<void*>& slice : gReserve) {
    if (void* r = slice.exchange(nullptr, std::memory_order_acq_rel)) {
      std::free(r);
      return;
    }
  }
  throw std::bad_alloc();
}

}  // namespace

void InstallMemoryGuard() { std::set_new_handler(spendReserve); }

bool EnsureMemoryReserve() {
  for (std::atomic<void*>& slice : gReserve) {
    if (slice.load(std::memory_order_acquire) != nullptr) continue;
    void* r = std::malloc(kSliceBytes);
    if (r == nullptr) {
      gShortages.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    void* none = nullptr;
    if (!slice.compare_exchange_strong(none, r, std::memory_order_acq_rel)) std::free(r);
  }
  gArmed.store(true, std::memory_order_relaxed);
  return true;
}

bool MemoryShort() {
  if (!gArmed.load(std::memory_order_relaxed)) return false;
  for (const std::atomic<void*>& slice : gReserve) {
    if (slice.load(std::memory_order_relaxed) == nullptr) return true;
  }
  return false;
}

uint32_t MemoryShortages() { return gShortages.load(std::memory_order_relaxed); }

void NoteLostToMemory() {
  gLost.fetch_add(1, std::memory_order_relaxed);
  gShortages.fetch_add(1, std::memory_order_relaxed);
}

int64_t TakeLostToMemory() { return gLost.exchange(0, std::memory_order_relaxed); }

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

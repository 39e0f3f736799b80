#include "base/memory.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/build.hpp"

namespace ferrulink {
namespace {

// Enough for the frames, operations and texts of the tasks running at the
// moment memory runs out to end and free what they hold.
constexpr size_t kReserveBytes = 2 * 1024 * 1024;

std::atomic<void*> gReserve{nullptr};
std::atomic<bool> gArmed{false};  // a reserve was made once
std::atomic<uint32_t> gShortages{0};
std::atomic<int64_t> gLost{0};

// Runs inside a failed operator new, on any thread: the allocation is
// retried after the reserve is freed; with none left, it fails.
void spendReserve() {
  gShortages.fetch_add(1, std::memory_order_relaxed);
  void* r = gReserve.exchange(nullptr, std::memory_order_acq_rel);
  if (r == nullptr) throw std::bad_alloc();
  std::free(r);
}

}  // namespace

void InstallMemoryGuard() { std::set_new_handler(spendReserve); }

bool EnsureMemoryReserve() {
  if (gReserve.load(std::memory_order_acquire) != nullptr) return true;
  void* r = std::malloc(kReserveBytes);
  if (r == nullptr) {
    gShortages.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  gArmed.store(true, std::memory_order_relaxed);
  void* none = nullptr;
  if (!gReserve.compare_exchange_strong(none, r, std::memory_order_acq_rel)) std::free(r);
  return true;
}

bool MemoryShort() {
  return gArmed.load(std::memory_order_relaxed) && gReserve.load(std::memory_order_relaxed) == nullptr;
}

uint32_t MemoryShortages() { return gShortages.load(std::memory_order_relaxed); }

void NoteLostToMemory() { gLost.fetch_add(1, std::memory_order_relaxed); }

int64_t TakeLostToMemory() { return gLost.exchange(0, std::memory_order_relaxed); }

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

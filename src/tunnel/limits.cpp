#include "tunnel/limits.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "base/build.hpp"
#include "base/forever.hpp"
#include "console/status.hpp"
#include "tunnel/workers.hpp"

namespace ferrulink {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// After "accepting again", the next "reached" of the tunnel waits this long:
// a tunnel that sits at its limit, one connection ending and the next
// taking its place, prints a pair of lines this often at most.
constexpr auto kLimitQuiet = 10s;

std::atomic<uint64_t> gIdleEnds{0};

// One worker's watched relays, in a ring around head, and the timer that
// counts its ticks while the ring is not empty.
struct Sweep {
  IdleEntry head;
  asio::steady_timer timer;
  bool armed = false;

  explicit Sweep(asio::io_context& ctx) : timer(ctx) { head.prev = head.next = &head; }
};

thread_local Sweep* tSweep = nullptr;

// Made once per worker and kept for the life of the process, as the
// workers are.
std::mutex gMadeLock;
Forever<std::vector<std::unique_ptr<Sweep>>> gSweepsKept;
Forever<std::vector<std::unique_ptr<ConnLimit>>> gLimitsKept;
std::vector<std::unique_ptr<Sweep>>& gSweeps = *gSweepsKept;
std::vector<std::unique_ptr<ConnLimit>>& gLimits = *gLimitsKept;

Sweep& currentSweep() {
  if (!tSweep) {
    std::lock_guard<std::mutex> hold(gMadeLock);
    gSweeps.push_back(std::make_unique<Sweep>(CurrentWorker().context()));
    tSweep = gSweeps.back().get();
  }
  return *tSweep;
}

void unlink(IdleEntry& e) {
  e.prev->next = e.next;
  e.next->prev = e.prev;
  e.prev = e.next = nullptr;
}

void arm(Sweep& s);

// Once a second: a relay is idle when its last move was in a tick more
// than its limit before this one, that is more than limit seconds ago.
void sweepOnce(Sweep& s) {
  const uint32_t now = ++tIdleTick;
  for (IdleEntry* e = s.head.next; e != &s.head;) {
    IdleEntry* next = e->next;
    if (now - *e->stamp > e->limit) {
      unlink(*e);
      gIdleEnds.fetch_add(1, std::memory_order_relaxed);
      e->expire(e->owner);
    }
    e = next;
  }
  if (s.head.next != &s.head) arm(s);
}

void arm(Sweep& s) {
  s.armed = true;
  s.timer.expires_after(1s);
  s.timer.async_wait([&s](const asio::error_code& ec) {
    s.armed = false;
    if (!ec) sweepOnce(s);
  });
}

}  // namespace

void WatchIdle(IdleEntry& e, const uint32_t& stamp, uint32_t seconds, void (*expire)(void*), void* owner) {
  Sweep& s = currentSweep();
  e.stamp = &stamp;
  e.limit = seconds;
  e.expire = expire;
  e.owner = owner;
  e.prev = &s.head;
  e.next = s.head.next;
  s.head.next->prev = &e;
  s.head.next = &e;
  if (!s.armed) arm(s);
}

void UnwatchIdle(IdleEntry& e) {
  if (e.prev) unlink(e);
}

uint64_t IdleEnds() { return gIdleEnds.load(std::memory_order_relaxed); }

struct ConnLimit::Waiter {
  asio::steady_timer timer;
  bool listed = false;  // in waiters_; guarded by m_

  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
};

ConnLimit* ConnLimit::make(int32_t max, std::string label, bool mono) {
  std::lock_guard<std::mutex> hold(gMadeLock);
  gLimits.push_back(std::make_unique<ConnLimit>(max, std::move(label), mono));
  return gLimits.back().get();
}

bool ConnLimit::tryReserve() {
  int32_t n = taken_.load();
  while (n < max_) {
    if (taken_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

// A loop that finds the limit reached lists itself, then tries once more:
// a connection that ended in between either left a place for that try or
// saw the loop listed and wakes it. The timer runs out only now and then,
// for a "reached" that was held back (see announceReached).
asio::awaitable<void> ConnLimit::admit() {
  if (tryReserve()) co_return;
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(m_);
      if (!w->listed) {
        w->listed = true;
        waiters_.push_back(w);
        waiting_.fetch_add(1);
      }
    }
    if (tryReserve()) break;
    // A wake posted by release runs on this thread, so only once this
    // wait has begun.
    w->timer.expires_after(kLimitQuiet);
    asio::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) announceReached();
  }
  std::lock_guard<std::mutex> hold(m_);
  if (w->listed) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    waiting_.fetch_sub(1);
  }
}

void ConnLimit::release() {
  taken_.fetch_sub(1);
  if (waiting_.load() == 0) return;
  std::lock_guard<std::mutex> hold(m_);
  for (auto& w : waiters_) {
    w->listed = false;
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
  waiting_.fetch_sub(static_cast<int32_t>(waiters_.size()));
  waiters_.clear();
}

void ConnLimit::unreserve() { release(); }

void ConnLimit::opened() {
  if (open_.fetch_add(1) + 1 >= max_) announceReached();
}

void ConnLimit::closed() {
  if (open_.fetch_sub(1) == max_) {
    std::lock_guard<std::mutex> hold(m_);
    if (announced_) {
      announced_ = false;
      quiet_ = Clock::now() + kLimitQuiet;
      Warn(mono_, "Tunnel %s accepting again.", {label_});
    }
  }
  release();
}

void ConnLimit::announceReached() {
  std::lock_guard<std::mutex> hold(m_);
  if (announced_ || open_.load() < max_ || Clock::now() < quiet_) return;
  announced_ = true;
  Warn(mono_, "Tunnel %s reached its limit of %d connections; accepting paused.", {label_, max_});
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

// A tunnel's optional bounds: the idle time-out of its relays
// (idle-timeout) and the number of its connections open at once
// (max-connections). Without the keys a relay holds a null pointer for
// them and stores a stamp per move of bytes, nothing more.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ferrulink {

// Seconds counted by the calling worker's idle sweep, which runs only while
// the worker holds a relay with an idle time-out.
inline thread_local uint32_t tIdleTick = 0;

// A relay as the idle sweep sees it, linked into the worker's list while
// watched: the relay's stamp, which its copies set to the worker's tick
// when bytes move, and how to end it. All on the relay's worker.
struct IdleEntry {
  IdleEntry* prev = nullptr;  // set while watched
  IdleEntry* next = nullptr;
  const uint32_t* stamp = nullptr;  // the tick of the last move
  uint32_t limit = 0;               // seconds
  void (*expire)(void* owner) = nullptr;
  void* owner = nullptr;
};

// Watches e on the calling worker: once stamp lies more than seconds back,
// the sweep unlinks e, counts it and calls expire(owner), which closes the
// relay.
void WatchIdle(IdleEntry& e, const uint32_t& stamp, uint32_t seconds, void (*expire)(void*), void* owner);
void UnwatchIdle(IdleEntry& e);

// Relays closed for being idle, in every tunnel.
uint64_t IdleEnds();

// The connections of one tunnel open at once, across its workers' accept
// loops: at the limit every loop stops accepting, and the kernel's backlog
// holds the clients that come, until a connection ends. A loop reserves a
// place before it accepts (so that loops waiting in accept at once cannot
// exceed the limit together), and the accepted connection takes it over.
// Touched at the accept and at the end of a connection only.
class ConnLimit {
 public:
  // Lives as long as the process.
  static ConnLimit* make(int32_t max, std::string label, bool mono);

  ConnLimit(int32_t max, std::string label, bool mono) : max_(max), label_(std::move(label)), mono_(mono) {}

  // Returns holding a reservation; waits, without polling, while the limit
  // is reached.
  asio::awaitable<void> admit();
  // The reservation, for an accept that failed.
  void unreserve();
  // The reservation becomes an open connection.
  void opened();
  // An open connection ended.
  void closed();

 private:
  struct Waiter;

  bool tryReserve();
  void release();
  void announceReached();

  const int32_t max_;
  const std::string label_;
  const bool mono_;
  std::atomic<int32_t> taken_{0};  // open connections and reservations
  std::atomic<int32_t> open_{0};
  std::atomic<int32_t> waiting_{0};
  // Taken when the limit is reached or left, and by a loop that waits.
  std::mutex m_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  bool announced_ = false;                         // "reached" was printed, "again" not yet
  std::chrono::steady_clock::time_point quiet_{};  // no "reached" before
};

// An open connection of a tunnel with a limit, from its accept to its end.
class LimitSlot {
 public:
  LimitSlot() = default;
  explicit LimitSlot(ConnLimit* limit) : limit_(limit) {
    if (limit_) limit_->opened();
  }
  LimitSlot(LimitSlot&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
  LimitSlot& operator=(LimitSlot&&) = delete;
  ~LimitSlot() {
    if (limit_) limit_->closed();
  }
  explicit operator bool() const { return limit_ != nullptr; }

 private:
  ConnLimit* limit_ = nullptr;
};

// What a relay takes from its tunnel's bounds.
struct RelayBounds {
  uint32_t idleSeconds = 0;  // 0: no idle time-out
  LimitSlot slot;
};

// What a relay of a tunnel with either key holds, apart from its stamp.
struct RelayTies {
  explicit RelayTies(LimitSlot s) : slot(std::move(s)) {}
  IdleEntry idle;
  LimitSlot slot;
};

}  // namespace ferrulink

// Pacing for what a flood would otherwise repeat: the accept loops' pauses
// when descriptors or memory run out, and the warnings of failures that a
// hostile or broken peer can cause at will.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace ferrulink {

// A pause doubling with each failure, from 5 ms up to a second, and halving
// for each whole second without one, so that a flood is not met with a
// fresh start after every event that gets through.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds next() {
    using namespace std::chrono_literals;
    Clock::time_point now = Clock::now();
    auto calm = std::chrono::duration_cast<std::chrono::seconds>(now - last_).count();
    level_ = calm >= 30 ? 0ms : level_ / (int64_t{1} << calm);
    level_ = std::clamp(level_ * 2, 5ms, 1000ms);
    last_ = now;
    return level_;
  }

 private:
  std::chrono::milliseconds level_{0};
  Clock::time_point last_{};
};

// Whether a report is due: the first at once, the next after a Backoff
// pause, so that a steady flood prints about one a second. The reports
// that were not due are counted until the next one that is.
class ReportPace {
 public:
  using Clock = std::chrono::steady_clock;
  // skipped: the reports not due since the last one that was, when this
  // one is.
  bool due(Clock::time_point now, uint64_t* skipped = nullptr) {
    std::lock_guard<std::mutex> hold(m_);
    if (now < until_) {
      ++skipped_;
      return false;
    }
    until_ = now + backoff_.next();
    if (skipped) *skipped = skipped_;
    skipped_ = 0;
    return true;
  }

 private:
  std::mutex m_;
  Backoff backoff_;
  Clock::time_point until_{};
  uint64_t skipped_ = 0;
};

}  // namespace ferrulink

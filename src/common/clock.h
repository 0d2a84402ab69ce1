#pragma once

#include <atomic>
#include <chrono>

namespace pelivo::common {

// The monotonic clock that decides behaviour (cache age, cooldowns, guards).
// Code that decides by time takes a Clock so tests can move time by hand.
class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
};

class SystemClock final : public Clock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that stands still until a test advances it. Safe to read from any
// thread while a test thread advances it.
class ManualClock final : public Clock {
  public:
    time_point now() const override { return time_point(std::chrono::nanoseconds(offset_.load())); }
    void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

  private:
    // Starts well past zero so "never happened" (a default time_point) is old.
    std::atomic<std::chrono::nanoseconds::rep> offset_{
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365)).count()};
};

// The process's default clock.
const Clock& system_clock();

}  // namespace pelivo::common

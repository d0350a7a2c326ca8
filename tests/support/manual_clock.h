#pragma once
// A clock that moves only when the test says so. Waiters are woken whenever time moves.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vornutility/clock.h"

namespace testing_support {

class ManualClock final : public vorn::Clock {
public:
    // 2023-11-14 22:13:20 UTC and 123456789 ns: a wall time far from any test's own.
    static constexpr std::int64_t kStartWallNanoseconds = 1700000000123456789;

    [[nodiscard]] TimePoint Now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    [[nodiscard]] std::int64_t WallNanoseconds() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }

    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint deadline) override {
        Waiter self{lock.mutex(), &wake};
        {
            std::lock_guard guard(mutex_);
            if (now_ >= deadline) return;
            waiters_.push_back(self);
        }
        // Advance takes the waiter's lock before it notifies, so a move of time after the check above
        // cannot be missed.
        wake.wait(lock);
        std::lock_guard guard(mutex_);
        std::erase_if(waiters_, [&](const Waiter& w) { return w.wake == self.wake; });
    }

    // Moves both clocks forward and wakes every waiter to look at the time.
    void Advance(std::chrono::nanoseconds step) {
        std::vector<Waiter> waiting;
        {
            std::lock_guard guard(mutex_);
            now_ += step;
            wall_ += step.count();
            waiting = waiters_;
        }
        for (const Waiter& w : waiting) {
            std::lock_guard guard(*w.mutex);
            w.wake->notify_all();
        }
    }

    // Steps the wall clock alone, as a manual change or a resumed virtual machine does; `step` may be
    // negative. The monotonic clock stays where it is, and nobody waits on the wall clock.
    void StepWall(std::chrono::nanoseconds step) {
        std::lock_guard guard(mutex_);
        wall_ += step.count();
    }

private:
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* wake;
    };

    mutable std::mutex mutex_;
    TimePoint now_{std::chrono::hours(1)};
    std::int64_t wall_ = kStartWallNanoseconds;
    std::vector<Waiter> waiters_;
};

}  // namespace testing_support

#pragma once
// A clock that moves only when the test says so. Waiters are woken whenever time moves.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "vornutility/clock.h"

namespace testing_support {

class ManualClock final : public vorn::WaitClock {
public:
    [[nodiscard]] TimePoint Now() const override {
        std::lock_guard lock(mutex_);
        return now_;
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

    // Moves time forward and wakes every waiter to look at it.
    void Advance(std::chrono::nanoseconds step) {
        std::vector<Waiter> waiting;
        {
            std::lock_guard guard(mutex_);
            now_ += step;
            waiting = waiters_;
        }
        for (const Waiter& w : waiting) {
            std::lock_guard guard(*w.mutex);
            w.wake->notify_all();
        }
    }

private:
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* wake;
    };

    mutable std::mutex mutex_;
    TimePoint now_{std::chrono::hours(1)};
    std::vector<Waiter> waiters_;
};

}  // namespace testing_support

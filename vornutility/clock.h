#pragma once
// The steady clock that timed waits run on, behind an interface so that tests can drive time by hand
// instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorn {

class WaitClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~WaitClock() = default;
    [[nodiscard]] virtual TimePoint Now() const = 0;
    // Waits on `wake` (with `lock` held on entry and on return) until it is notified or `deadline` has
    // passed on this clock; it may return early, so callers check their condition and Now() again.
    virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint deadline) = 0;
};

// The system's steady clock.
class SystemWaitClock final : public WaitClock {
public:
    [[nodiscard]] TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint deadline) override {
        wake.wait_until(lock, deadline);
    }
};

// The one instance of the system's clock; it lives as long as the process.
[[nodiscard]] inline WaitClock& SystemClock() {
    static SystemWaitClock clock;
    return clock;
}

}  // namespace vorn

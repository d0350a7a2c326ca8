#pragma once
// Waiting for a lock-free queue without asking the kernel to wake anybody: spin a little, then yield,
// then sleep in growing steps up to a millisecond. Under load the waiter finds work within microseconds
// and producers never make a system call; an idle waiter costs about a thousand wake-ups a second.
#include <chrono>
#include <thread>

namespace vorn {

class Backoff {
public:
    void Wait() {
        if (rounds_ < 64) {
            ++rounds_;
            return;  // a short spin: the other side is usually just about to deliver
        }
        if (rounds_ < 80) {
            ++rounds_;
            std::this_thread::yield();
            return;
        }
        std::this_thread::sleep_for(sleep_);
        if (sleep_ < std::chrono::microseconds(1000)) sleep_ *= 2;
    }
    void Reset() {
        rounds_ = 0;
        sleep_ = std::chrono::microseconds(20);
    }

private:
    int rounds_ = 0;
    std::chrono::microseconds sleep_{20};
};

}  // namespace vorn

#pragma once
// A bounded queue between one producer thread and one consumer thread that waits: a push waits while the
// queue is full, a pop while it is empty. Items pass through a lock-free ring (SpscRing).
//
// A side that has to wait spins a little, yields, then sleeps in growing steps from 50 microseconds up to
// a millisecond, so that under load neither side makes a system call per item and an idle side costs
// about a thousand wake-ups a second. The spin is short on purpose: the pipeline has more threads than
// a small machine has cores, and a waiter that spins long takes the core from the thread it waits for.
// A sleeper is also woken early when the other side sees it is needed: a sleeping consumer once the
// queue is half full, a sleeping producer once the queue is below 7/8 again. So throughput does not
// hang on how finely the system can sleep (a millisecond or more on some Windows hosts), and a full
// producer resumes with room for a batch rather than for single items.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "vornutility/spsc_ring.h"

namespace vorn {

template <typename T>
class SpscQueue {
public:
    explicit SpscQueue(std::size_t capacity)
        : ring_(capacity),
          resumeBelow_(capacity - capacity / 8),
          wakeConsumerAt_(std::max<std::size_t>(capacity / 2, 1)) {}

    std::size_t capacity() const { return ring_.capacity(); }
    std::size_t SizeApprox() const { return ring_.SizeApprox(); }

    // Producer side: adds `item`, waiting while the queue is full; gives up (false) once `stop()` is true.
    template <typename Stop>
    bool Push(const T& item, Stop stop) {
        if (!ring_.TryPush(item)) {
            Waiter waiter;
            while (ring_.SizeApprox() >= resumeBelow_ || !ring_.TryPush(item)) {
                if (stop()) return false;
                waiter.Wait(*this, producerAsleep_, roomMade_,
                            [&] { return ring_.SizeApprox() < resumeBelow_ || stop(); });
            }
        }
        if (consumerAsleep_.load(std::memory_order_relaxed) && ring_.SizeApprox() >= wakeConsumerAt_) Wake(itemsAdded_);
        return true;
    }
    void Push(const T& item) {
        Push(item, [] { return false; });
    }

    // Consumer side: takes what is there, up to `max` items, waiting while the queue is empty. Once
    // `stop()` is true an empty queue gives 0; `stop` must only turn true after the producer's last push.
    template <typename Stop>
    std::size_t PopBatch(T* out, std::size_t max, Stop stop) {
        std::size_t n = 0;
        Waiter waiter;
        while ((n = ring_.TryPopBatch(out, max)) == 0) {
            if (stop()) {
                n = ring_.TryPopBatch(out, max);  // what was pushed before the stop
                break;
            }
            waiter.Wait(*this, consumerAsleep_, itemsAdded_, [&] { return ring_.SizeApprox() != 0 || stop(); });
        }
        RoomMade();
        return n;
    }
    std::size_t PopBatch(T* out, std::size_t max) {
        return PopBatch(out, max, [] { return false; });
    }

    // Consumer side, without waiting: false when the queue is empty.
    bool TryPop(T& item) {
        if (!ring_.TryPop(item)) return false;
        RoomMade();
        return true;
    }

private:
    // Spin, yield, then sleep in growing steps until woken or the step is over.
    class Waiter {
    public:
        template <typename Ready>
        void Wait(SpscQueue& queue, std::atomic<bool>& asleep, std::condition_variable& wakeUp, Ready ready) {
            if (rounds_ < 8) {
                ++rounds_;
                return;  // a short spin: the other side is usually just about to deliver
            }
            if (rounds_ < 10) {
                ++rounds_;
                std::this_thread::yield();
                return;
            }
            std::unique_lock lock(queue.mutex_);
            asleep.store(true);  // sequentially consistent: set before `ready` looks at the ring
            wakeUp.wait_for(lock, pause_, ready);
            asleep.store(false, std::memory_order_relaxed);
            pause_ = std::min(pause_ * 2, std::chrono::microseconds(1000));
        }

    private:
        int rounds_ = 0;
        std::chrono::microseconds pause_{50};
    };

    void RoomMade() {
        if (producerAsleep_.load(std::memory_order_relaxed) && ring_.SizeApprox() < resumeBelow_) Wake(roomMade_);
    }
    void Wake(std::condition_variable& wakeUp) {
        // Under the lock, so that a side between checking the ring and falling asleep cannot miss it.
        std::lock_guard lock(mutex_);
        wakeUp.notify_one();
    }

    SpscRing<T> ring_;
    const std::size_t resumeBelow_;
    const std::size_t wakeConsumerAt_;
    std::mutex mutex_;  // taken only to fall asleep and to wake a sleeper
    std::condition_variable itemsAdded_;
    std::condition_variable roomMade_;
    // Written only around a sleep, read by the other side for every item or batch.
    alignas(64) std::atomic<bool> consumerAsleep_{false};
    alignas(64) std::atomic<bool> producerAsleep_{false};
};

}  // namespace vorn

#pragma once
// The entries queue: bounded, one producer (the sniffer) and one consumer (the entry processor).
// A lock-free single-producer single-consumer ring; Put waits while it is full, Take while it is empty,
// both without system calls on the way (see Backoff).
#include <readerwriterqueue/readerwritercircularbuffer.h>

#include "../vornutility/backoff.h"
#include "entry_types.h"

namespace vorn {

class EntryQueue {
public:
    explicit EntryQueue(std::size_t capacity) : ring_(capacity), resumeBelow_(capacity - capacity / 8) {}

    void Put(const Entry& entry) {
        if (ring_.try_enqueue(entry)) return;
        // Full: wait until the consumer has made room for a batch, rather than handing over one entry
        // at a time, which would keep both sides busy with the hand-over itself.
        Backoff backoff;
        while (ring_.size_approx() >= resumeBelow_) backoff.Wait();
        while (!ring_.try_enqueue(entry)) backoff.Wait();
    }
    Entry Take() {
        Entry entry;
        Backoff backoff;
        while (!ring_.try_dequeue(entry)) backoff.Wait();
        return entry;
    }
    bool TryTake(Entry& entry) { return ring_.try_dequeue(entry); }
    // Takes what is there, up to `max` entries, waiting while the queue is empty; returns how many.
    std::size_t TakeBatch(Entry* out, std::size_t max) {
        Backoff backoff;
        while (!ring_.try_dequeue(out[0])) backoff.Wait();
        std::size_t n = 1;
        while (n < max && ring_.try_dequeue(out[n])) ++n;
        return n;
    }
    std::size_t size() const { return ring_.size_approx(); }

private:
    moodycamel::BlockingReaderWriterCircularBuffer<Entry> ring_;
    std::size_t resumeBelow_;
};

}  // namespace vorn

#pragma once
// The entries queue: bounded, one producer (the sniffer) and one consumer (the entry processor).
// Put waits while it is full, Take while it is empty, both without system calls on the way (see Backoff).
#include "../vornutility/backoff.h"
#include "../vornutility/spsc_ring.h"
#include "entry_types.h"

namespace vorn {

class EntryQueue {
public:
    explicit EntryQueue(std::size_t capacity) : ring_(capacity), resumeBelow_(capacity - capacity / 8) {}

    void Put(const Entry& entry) {
        if (ring_.TryPush(entry)) return;
        // Full: wait until the consumer has made room for a batch, rather than handing over one entry
        // at a time, which would keep both sides busy with the hand-over itself.
        Backoff backoff;
        while (ring_.SizeApprox() >= resumeBelow_) backoff.Wait();
        while (!ring_.TryPush(entry)) backoff.Wait();
    }
    Entry Take() {
        Entry entry;
        Backoff backoff;
        while (!ring_.TryPop(entry)) backoff.Wait();
        return entry;
    }
    bool TryTake(Entry& entry) { return ring_.TryPop(entry); }
    // Takes what is there, up to `max` entries, waiting while the queue is empty; returns how many.
    std::size_t TakeBatch(Entry* out, std::size_t max) {
        Backoff backoff;
        for (;;) {
            if (std::size_t n = ring_.TryPopBatch(out, max)) return n;
            backoff.Wait();
        }
    }
    std::size_t size() const { return ring_.SizeApprox(); }
    std::size_t capacity() const { return ring_.capacity(); }

private:
    SpscRing<Entry> ring_;
    std::size_t resumeBelow_;
};

}  // namespace vorn

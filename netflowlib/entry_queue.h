#pragma once
// The entries queue: bounded, one producer (the sniffer) and one consumer (the entry processor).
// Put waits while it is full, Take while it is empty, both without system calls on the way (see Backoff).
#include <algorithm>

#include "../vornutility/backoff.h"
#include "../vornutility/spsc_ring.h"
#include "entry_types.h"

namespace vorn {

class EntryQueue {
public:
    explicit EntryQueue(std::size_t capacity) : ring_(capacity), resumeBelow_(capacity - capacity / 8) {}

    void Put(const Entry& entry) {
        const Queued queued = Pack(entry);
        if (ring_.TryPush(queued)) return;
        // Full: wait until the consumer has made room for a batch, rather than handing over one entry
        // at a time, which would keep both sides busy with the hand-over itself.
        Backoff backoff;
        while (ring_.SizeApprox() >= resumeBelow_) backoff.Wait();
        while (!ring_.TryPush(queued)) backoff.Wait();
    }
    Entry Take() {
        Entry entry;
        TakeBatch(&entry, 1);
        return entry;
    }
    bool TryTake(Entry& entry) {
        Queued queued;
        if (!ring_.TryPop(queued)) return false;
        entry = Unpack(queued);
        return true;
    }
    // Takes what is there, up to `max` entries, waiting while the queue is empty; returns how many.
    std::size_t TakeBatch(Entry* out, std::size_t max) {
        Queued queued[64];
        Backoff backoff;
        for (;;) {
            if (std::size_t n = ring_.TryPopBatch(queued, std::min<std::size_t>(max, 64))) {
                for (std::size_t i = 0; i < n; ++i) out[i] = Unpack(queued[i]);
                return n;
            }
            backoff.Wait();
        }
    }
    std::size_t size() const { return ring_.SizeApprox(); }
    std::size_t capacity() const { return ring_.capacity(); }

private:
    // An entry with its fields ordered to leave no padding: 56 bytes instead of 64 in the 64-bit build,
    // which is most of the queue's memory when it is full.
    struct Queued {
        IPAddress srcIP, dstIP;
        std::uint16_t srcPort, dstPort;
        std::uint8_t protocol;
        std::int64_t timestamp;
        MachineInt version;
    };
    static Queued Pack(const Entry& e) {
        return {e.SrcIP, e.DstIP, e.SrcPort, e.DstPort, e.Protocol, e.Timestamp, e.Version};
    }
    static Entry Unpack(const Queued& q) {
        return {q.srcIP, q.srcPort, q.dstIP, q.dstPort, q.timestamp, q.version, q.protocol};
    }

    SpscRing<Queued> ring_;
    std::size_t resumeBelow_;
};

}  // namespace vorn

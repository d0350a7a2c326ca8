#pragma once
// The entries queue: bounded, one producer (the sniffer) and one consumer (the entry processor).
// Put waits while it is full, Take while it is empty (see SpscQueue).
#include <algorithm>

#include "../vornutility/spsc_queue.h"
#include "entry_types.h"

namespace vorn {

class EntryQueue {
public:
    explicit EntryQueue(std::size_t capacity) : queue_(capacity) {}

    // Waits while the queue is full.
    void Put(const Entry& entry) { queue_.Push(Pack(entry)); }
    Entry Take() {
        Entry entry;
        TakeBatch(&entry, 1);
        return entry;
    }
    bool TryTake(Entry& entry) {
        Queued queued;
        if (!queue_.TryPop(queued)) return false;
        entry = Unpack(queued);
        return true;
    }
    // Takes what is there, up to `max` entries, waiting while the queue is empty; returns how many.
    std::size_t TakeBatch(Entry* out, std::size_t max) {
        Queued queued[64];
        std::size_t n = queue_.PopBatch(queued, std::min<std::size_t>(max, 64));
        for (std::size_t i = 0; i < n; ++i) out[i] = Unpack(queued[i]);
        return n;
    }
    std::size_t size() const { return queue_.SizeApprox(); }
    std::size_t capacity() const { return queue_.capacity(); }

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

    SpscQueue<Queued> queue_;
};

}  // namespace vorn

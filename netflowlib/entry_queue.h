#pragma once
// The entries queue: bounded, one producer (the sniffer) and one consumer (the entry processor).
// Put waits while it is full, Take while it is empty (see SpscQueue).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "netflowlib/entry_types.h"
#include "netflowlib/machine_int.h"
#include "vornutility/ip_address.h"
#include "vornutility/spsc_queue.h"

namespace vorn {

class EntryQueue {
public:
    // The most entries one TakeBatch gives: the consumer's batch, handled under one cache lock.
    static constexpr std::size_t kBatch = 256;
    // The capacity of the agent's queue.
    static constexpr std::size_t kCapacity = 100000;

    explicit EntryQueue(std::size_t capacity = kCapacity) : queue_(capacity) {}

    // Waits while the queue is full.
    void Put(const Entry& entry) { queue_.Push(Pack(entry)); }
    // Waits while the queue is full, unless `stop()` turns true: then the entry is not queued (false).
    template <typename Stop>
    [[nodiscard]] bool Put(const Entry& entry, Stop stop) {
        return queue_.Push(Pack(entry), stop);
    }
    // Queues `count` entries in order, waiting while the queue is full, unless `stop()` turns true: then
    // the rest is not queued. Returns how many were queued.
    template <typename Stop>
    std::size_t PutBatch(const Entry* entries, std::size_t count, Stop stop) {
        Queued packed[kBatch];
        std::size_t done = 0;
        while (done < count) {
            const std::size_t n = std::min(count - done, kBatch);
            for (std::size_t i = 0; i < n; ++i) packed[i] = Pack(entries[done + i]);
            const std::size_t queued = queue_.PushBatch(packed, n, stop);
            done += queued;
            if (queued != n) break;
        }
        return done;
    }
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
    // Takes what is there, up to `max` (at most kBatch) entries, waiting while the queue is empty; returns
    // how many. Once the queue is closed and empty it gives 0.
    std::size_t TakeBatch(Entry* out, std::size_t max) {
        Queued queued[kBatch];
        std::size_t n =
            queue_.PopBatch(queued, std::min(max, kBatch), [&] { return closed_.load(std::memory_order_acquire); });
        for (std::size_t i = 0; i < n; ++i) out[i] = Unpack(queued[i]);
        return n;
    }
    // Producer side: no entry follows. The consumer takes what is queued, then gets 0 from TakeBatch.
    void Close() {
        closed_.store(true, std::memory_order_release);
        queue_.WakeAll();
    }
    // Ends the waits of both sides so that they look at their stop conditions again.
    void WakeAll() { queue_.WakeAll(); }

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
    std::atomic<bool> closed_{false};
};

}  // namespace vorn

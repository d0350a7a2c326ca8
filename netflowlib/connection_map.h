#pragma once
// The map from connection key to its running summary: open addressing with linear probing in one flat
// array, so that a lookup costs one hash and mostly one cache line, and a connection costs one slot
// (88 bytes) at a load between 3/8 and 3/4. No standard or packaged map for every build does this.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "entry_types.h"

namespace vorn {

// What the summary of a connection needs from its timestamps, kept as they arrive so that memory grows
// with connections, not packets. The arithmetic gives exactly what the list of timestamps would give.
struct ConnectionSummary {
    std::int64_t first = 0;     // first timestamp, ns
    std::int64_t previous = 0;  // latest timestamp, ns
    std::uint64_t squareSum = 0;  // sum of 32-bit wrapped squares
    std::uint64_t count = 0;      // 0 marks a free slot of the map
    std::uint32_t lastGap = 0;         // ms, between the last two
    std::uint32_t minimumGap = 65535;  // ms
    std::uint32_t maximumGap = 0;
    std::uint32_t totalGap = 0;  // wraps at 32 bits

    void Add(std::int64_t timestamp) {
        if (count++ == 0) {
            first = previous = timestamp;
            return;
        }
        // Truncating division toward zero, then the low 32 bits: a negative gap becomes a large value.
        auto gap = static_cast<std::uint32_t>(static_cast<std::uint64_t>((timestamp - previous) / 1000000));
        lastGap = gap;
        if (gap < minimumGap) minimumGap = gap;
        if (gap > maximumGap) maximumGap = gap;
        totalGap += gap;
        squareSum += static_cast<std::uint32_t>(gap * gap);
        previous = timestamp;
    }
};

class ConnectionMap {
public:
    struct Slot {
        ConnectionKey first;
        ConnectionSummary second;
    };

    // The summary of `key`, added empty when the key is new.
    ConnectionSummary& operator[](const ConnectionKey& key) { return Get(key, ConnectionKeyHash{}(key)); }

    // The same with the key's hash already at hand.
    ConnectionSummary& Get(const ConnectionKey& key, std::size_t hash) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.second.count == 0) {
                slot.first = key;
                ++size_;
                return slot.second;
            }
            if (slot.first == key) return slot.second;
        }
    }

    // Starts loading the slot where `hash` lands, so that a batch of lookups overlaps its cache misses.
    void Prefetch(std::size_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }

    const ConnectionSummary* find(const ConnectionKey& key) const {
        if (slots_.empty()) return nullptr;
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = ConnectionKeyHash{}(key) & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.second.count == 0) return nullptr;
            if (slot.first == key) return &slot.second;
        }
    }
    std::size_t count(const ConnectionKey& key) const { return find(key) != nullptr ? 1 : 0; }
    const ConnectionSummary& at(const ConnectionKey& key) const {
        const ConnectionSummary* found = find(key);
        if (found == nullptr) throw std::out_of_range("no such connection");
        return *found;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Empties the map and keeps its storage for the next interval.
    void clear() {
        if (size_ == 0) return;
        for (Slot& slot : slots_) slot.second = ConnectionSummary{};
        size_ = 0;
    }

    // Iterates the occupied slots; a slot reads as a pair of key and summary.
    template <typename SlotType>
    class Iterator {
    public:
        Iterator(SlotType* at, SlotType* end) : at_(at), end_(end) { skip(); }
        SlotType& operator*() const { return *at_; }
        SlotType* operator->() const { return at_; }
        Iterator& operator++() {
            ++at_;
            skip();
            return *this;
        }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        void skip() {
            while (at_ != end_ && at_->second.count == 0) ++at_;
        }
        SlotType* at_;
        SlotType* end_;
    };
    Iterator<const Slot> begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
    Iterator<const Slot> end() const { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }

private:
    void grow() {
        std::vector<Slot> old(slots_.empty() ? 1024 : slots_.size() * 2);
        old.swap(slots_);
        size_ = 0;
        for (const Slot& slot : old) {
            if (slot.second.count != 0) (*this)[slot.first] = slot.second;
        }
    }

    std::vector<Slot> slots_;  // a power of two in size
    std::size_t size_ = 0;
};

}  // namespace vorn

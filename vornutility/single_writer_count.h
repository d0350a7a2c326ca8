#pragma once
// A count that one thread adds to and any thread may read.
#include <atomic>
#include <cstdint>

namespace vorn {

// Adding is a relaxed load and store, not a locked read-modify-write: right only while a single thread
// adds. Readers on other threads always see a whole value, possibly a moment old.
class SingleWriterCount {
public:
    void Add(std::uint64_t amount) {
        value_.store(value_.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    [[nodiscard]] std::uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

}  // namespace vorn

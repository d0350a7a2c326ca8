#pragma once
// The entries queue: bounded, one producer (the sniffer) and one consumer (the entry processor).
// A lock-free single-producer single-consumer ring; Put waits while it is full, Take while it is empty.
#include <readerwriterqueue/readerwritercircularbuffer.h>

#include "entry_types.h"

namespace vorn {

class EntryQueue {
public:
    explicit EntryQueue(std::size_t capacity) : ring_(capacity) {}

    void Put(const Entry& entry) { ring_.wait_enqueue(entry); }
    Entry Take() {
        Entry entry;
        ring_.wait_dequeue(entry);
        return entry;
    }
    bool TryTake(Entry& entry) { return ring_.try_dequeue(entry); }
    std::size_t size() const { return ring_.size_approx(); }

private:
    moodycamel::BlockingReaderWriterCircularBuffer<Entry> ring_;
};

}  // namespace vorn

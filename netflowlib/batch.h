#pragma once
// What one interval's analysis hands to the delivery: gzip bodies of records and what they hold.
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

// The most records one upload carries; a larger interval is sent as several uploads.
inline constexpr std::uint64_t kMaxRecordsPerUpload = 500000;

// One upload's worth of records: the gzip body and what it holds.
struct Batch {
    std::string body;
    std::uint64_t records = 0;
    std::uint64_t packets = 0;
};

// The batches of one interval, and the counts its summary lines give.
struct IntervalBatches {
    std::vector<Batch> batches;
    std::uint64_t pairs = 0;      // connections in the interval's map
    std::uint64_t packets = 0;    // packets of the records made
    std::uint64_t discarded = 0;  // connections without ports, which make no record
};

}  // namespace vorn

#include "netflowlib/connection_map.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>
#include "netflowlib/entry_types.h"

namespace vorn {
namespace {

// Record numbers + 1 must fit a cell; later IPv4 keys go to the standard map.
constexpr std::size_t kMaxRecords = 0xfffffffeu;
constexpr std::size_t kFirstCells = 1024;

// The bits above those that a record number + 1 needs in an index of `cells` cells (more cells than
// records always).
std::uint32_t TagMask(std::size_t cells) {
    std::uint64_t numberBits = 1;
    while ((std::uint64_t{1} << numberBits) <= cells) ++numberBits;
    return numberBits >= 32 ? 0 : ~((std::uint32_t{1} << numberBits) - 1);
}

// An IPv4 address in the 16-byte form of a key: the IPv4-mapped prefix, then the four bytes.
bool MappedV4(const std::array<std::uint8_t, 16>& ip, std::uint32_t& value) {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), kPrefix, sizeof kPrefix) != 0) return false;
    value = std::uint32_t{ip[12]} << 24 | std::uint32_t{ip[13]} << 16 | std::uint32_t{ip[14]} << 8 | ip[15];
    return true;
}

std::array<std::uint8_t, 16> Mapped(std::uint32_t value) {
    return {0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0xff,
            0xff,
            static_cast<std::uint8_t>(value >> 24),
            static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
}

}  // namespace

ConnectionMap::ConnectionMap() = default;

ConnectionMap::ConnectionMap(const ConnectionMap& other)
    : cells_(other.cells_), tagMask_(other.tagMask_), records_(other.records_), wide_(other.wide_) {
    for (const auto& chunk : other.chunks_) {
        chunks_.push_back(std::make_unique<Record[]>(kChunkRecords));
        std::copy(chunk.get(), chunk.get() + kChunkRecords, chunks_.back().get());
    }
}

ConnectionMap& ConnectionMap::operator=(const ConnectionMap& other) {
    if (this != &other) *this = ConnectionMap(other);
    return *this;
}

bool ConnectionMap::Compact(const ConnectionKey& key, CompactKey& compact) {
    if (!MappedV4(key.ip1, compact.address1) || !MappedV4(key.ip2, compact.address2)) return false;
    compact.port1 = key.port1;
    compact.port2 = key.port2;
    compact.protocol = key.protocol;
    return true;
}

ConnectionKey ConnectionMap::Expand(const CompactKey& compact) {
    ConnectionKey key;
    key.ip1 = Mapped(compact.address1);
    key.ip2 = Mapped(compact.address2);
    key.port1 = compact.port1;
    key.port2 = compact.port2;
    key.protocol = compact.protocol;
    return key;
}

std::uint64_t ConnectionMap::Hash(const CompactKey& key) {
    // The splitmix64 finaliser over the two words of the key: the low bits pick the cell, the high bits
    // are the cell's tag, and both need every input bit.
    std::uint64_t addresses = std::uint64_t{key.address1} << 32 | key.address2;
    std::uint64_t rest = std::uint64_t{key.port1} << 24 | std::uint64_t{key.port2} << 8 | key.protocol;
    std::uint64_t h = addresses + rest * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

ConnectionSummary& ConnectionMap::operator[](const ConnectionKey& key) {
    CompactKey compact;
    if (!Compact(key, compact) || (records_ >= kMaxRecords && !Find(compact, Hash(compact)))) return wide_[key];
    return Get(compact, Hash(compact));
}

ConnectionSummary& ConnectionMap::Get(const CompactKey& key, std::uint64_t hash) {
    if ((records_ + 1) * 4 > cells_.size() * 3) Grow();
    std::size_t mask = cells_.size() - 1;
    for (auto i = static_cast<std::size_t>(hash & mask);; i = (i + 1) & mask) {
        std::uint32_t cell = cells_[i];
        if (cell == 0) {
            std::size_t number = records_++;
            if ((number >> kChunkBits) == chunks_.size()) chunks_.push_back(std::make_unique<Record[]>(kChunkRecords));
            Record& added = record(number);
            added.key = key;
            added.summary = ConnectionSummary{};
            cells_[i] = Cell(number, hash);
            return added.summary;
        }
        if (TagMatches(cell, hash)) {
            Record& candidate = record(CellRecord(cell));
            if (candidate.key == key) return candidate.summary;
        }
    }
}

const ConnectionSummary* ConnectionMap::Find(const CompactKey& key, std::uint64_t hash) const {
    if (cells_.empty()) return nullptr;
    std::size_t mask = cells_.size() - 1;
    for (auto i = static_cast<std::size_t>(hash & mask);; i = (i + 1) & mask) {
        std::uint32_t cell = cells_[i];
        if (cell == 0) return nullptr;
        if (TagMatches(cell, hash)) {
            const Record& candidate = record(CellRecord(cell));
            if (candidate.key == key) return &candidate.summary;
        }
    }
}

void ConnectionMap::AddAll(const ConnectionKey* keys, const std::int64_t* timestamps, std::size_t count) {
    constexpr std::size_t kBatch = 64;
    CompactKey compact[kBatch];
    std::uint64_t hashes[kBatch];
    bool narrow[kBatch];
    for (std::size_t done = 0; done < count; done += kBatch) {
        std::size_t n = std::min(kBatch, count - done);
        // Room for the whole batch first, so that the cells fetched ahead are the ones used.
        while ((records_ + n) * 4 > cells_.size() * 3 && records_ + n <= kMaxRecords) Grow();
        std::size_t mask = cells_.size() - 1;
        for (std::size_t i = 0; i < n; ++i) {
            narrow[i] = Compact(keys[done + i], compact[i]) && records_ + n <= kMaxRecords;
            if (!narrow[i]) continue;
            hashes[i] = Hash(compact[i]);
            __builtin_prefetch(&cells_[static_cast<std::size_t>(hashes[i] & mask)]);
        }
        // The cells have arrived by now; fetch the records they point to.
        for (std::size_t i = 0; i < n; ++i) {
            if (!narrow[i]) continue;
            for (auto at = static_cast<std::size_t>(hashes[i] & mask); cells_[at] != 0; at = (at + 1) & mask) {
                if (TagMatches(cells_[at], hashes[i])) {
                    __builtin_prefetch(&record(CellRecord(cells_[at])));
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (narrow[i]) Get(compact[i], hashes[i]).Add(timestamps[done + i]);
            else (*this)[keys[done + i]].Add(timestamps[done + i]);
        }
    }
}

const ConnectionSummary* ConnectionMap::find(const ConnectionKey& key) const {
    CompactKey compact;
    if (Compact(key, compact)) {
        if (const ConnectionSummary* found = Find(compact, Hash(compact))) return found;
    }
    auto wide = wide_.find(key);
    return wide == wide_.end() ? nullptr : &wide->second;
}

const ConnectionSummary& ConnectionMap::at(const ConnectionKey& key) const {
    const ConnectionSummary* found = find(key);
    if (found == nullptr) throw std::out_of_range("no such connection");
    return *found;
}

void ConnectionMap::clear() {
    if (records_ != 0) std::fill(cells_.begin(), cells_.end(), 0);
    records_ = 0;
    wide_.clear();
}

void ConnectionMap::Grow() {
    std::size_t size = cells_.empty() ? kFirstCells : cells_.size() * 2;
    cells_ = std::vector<std::uint32_t>();  // the old index goes first: the records hold all it had
    cells_.resize(size);
    tagMask_ = TagMask(cells_.size());
    std::size_t mask = cells_.size() - 1;
    // Only the index is rebuilt; the records stay where they are.
    for (std::size_t number = 0; number < records_; ++number) {
        std::uint64_t hash = Hash(record(number).key);
        auto i = static_cast<std::size_t>(hash & mask);
        while (cells_[i] != 0) i = (i + 1) & mask;
        cells_[i] = Cell(number, hash);
    }
}

ConnectionMap::Iterator::Iterator(
    const ConnectionMap* map, std::size_t record,
    std::unordered_map<ConnectionKey, ConnectionSummary, ConnectionKeyHash>::const_iterator wide)
    : map_(map), record_(record), wide_(wide) {
    load();
}

ConnectionMap::Iterator& ConnectionMap::Iterator::operator++() {
    if (record_ < map_->records_) ++record_;
    else ++wide_;
    load();
    return *this;
}

void ConnectionMap::Iterator::load() {
    if (record_ < map_->records_) {
        const Record& current = map_->record(record_);
        item_ = {Expand(current.key), current.summary};
    } else if (wide_ != map_->wide_.end()) {
        item_ = {wide_->first, wide_->second};
    }
}

}  // namespace vorn

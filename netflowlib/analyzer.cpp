#include "netflowlib/analyzer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "netflowlib/batch.h"
#include "netflowlib/connection_map.h"
#include "netflowlib/entry_types.h"
#include "netflowlib/gzip_writer.h"
#include "netflowlib/machine_int.h"
#include "netflowlib/settings.h"
#include "netflowlib/stats-compressor.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/clock.h"
#include "vornutility/ip_address.h"

namespace vorn {
namespace {

constexpr std::size_t kBlockRecords = 1024;
constexpr double kBytesPerMB = 1e6;  // the size line counts in decimal megabytes

}  // namespace

std::unique_ptr<AnalyzerContext> InitAnalyzer(VornLogger& logger, const Settings& settings,
                                              std::uint64_t recordsPerUpload) {
    auto ac = std::make_unique<AnalyzerContext>(logger, settings, recordsPerUpload);
    logger.Info("analyzer initialized");
    return ac;
}

ServiceIpPort Summarise(const ConnectionKey& key, const ConnectionSummary& s, MachineInt interval) {
    ServiceIpPort record;
    record.Ip1 = IPAddress::V6(key.ip1);
    record.Port1 = key.port1;
    record.Ip2 = IPAddress::V6(key.ip2);
    record.Port2 = key.port2;
    record.Protocol = key.protocol;
    record.CountSpan = static_cast<std::uint32_t>(s.count);
    record.FirstStat.seconds = s.first / kNanosecondsPerSecond;
    record.LastStat.seconds = s.previous / kNanosecondsPerSecond;
    if (s.count > 1) {
        record.LastTimeSpan = s.lastGap;
        record.MinimumSpan = s.minimumGap;
        record.MaximumSpan = s.maximumGap;
        record.TotalSpan = s.totalGap;
        record.SqrTotalSpan = s.squareSum;
    }
    record.Interval = static_cast<std::uint32_t>(interval);
    return record;
}

AnalyzerContext::AnalyzerContext(VornLogger& logger, const Settings& settings, std::uint64_t recordsPerUpload)
    : logger_(logger), settings_(settings), recordsPerUpload_(recordsPerUpload) {}

std::optional<IntervalBatches> AnalyzerContext::AnalyzeData(const ConnectionMap& map) {
    const Settings& settings = settings_;
    IntervalBatches interval;
    if (map.refusedPackets() != 0) {
        logger_.Warningf(
            "Connection table full at %d connections: %d packets of about %d new connections were not counted this "
            "interval",
            map.limit(), map.refusedPackets(), map.RefusedKeysEstimate());
    }
    // Records are compressed as they are made, a block at a time, so the uncompressed batch is never
    // whole in memory. Every kMaxRecordsPerUpload records close one upload's body and start the next.
    std::string block;
    block.reserve(kBlockRecords * ServiceIpPort::kRecordSize);
    std::uint64_t payloadBytes = 0, compressedBytes = 0;
    std::unique_ptr<GzipWriter> gzip;  // one writer per upload's body
    Batch batch;
    bool open = false;
    bool whole = true;
    auto finish = [&] {
        gzip->Write(block);
        block.clear();
        if (auto closed = gzip->Close(); !closed) {
            // A body that is not one whole gzip member would be refused or misread: it is not sent.
            logger_.Errorf("Cannot compress the batch of %d connections: %v", batch.records, closed.error());
            whole = false;
        } else {
            compressedBytes += batch.body.size();
            interval.batches.push_back(std::move(batch));
        }
        batch = Batch{};
        open = false;
    };
    for (const auto& [key, summary] : map) {
        ++interval.pairs;
        if (key.port1 == 0 || key.port2 == 0) {
            ++interval.discarded;
            continue;
        }
        if (!open) {
            if (auto status = (gzip = std::make_unique<GzipWriter>())->Open(batch.body); !status) {
                logger_.Errorf("Compression error: %s", status.error().message);
                return std::nullopt;
            }
            open = true;
        }
        ServiceIpPort record = Summarise(key, summary, settings.Interval);
        interval.packets += record.CountSpan;
        batch.packets += summary.count;
        ++batch.records;
        if (settings.PrintData) logger_.Infof("Payload: %s", record.JSON());
        auto bytes = record.ToBinary();
        block.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        payloadBytes += bytes.size();
        if (block.size() >= kBlockRecords * ServiceIpPort::kRecordSize) {
            gzip->Write(block);
            block.clear();
        }
        if (batch.records == recordsPerUpload_) finish();
    }
    if (open) finish();
    if (payloadBytes == 0) {
        // The size line of an empty interval: the size of an empty gzip member, as before.
        std::string empty;
        GzipWriter none;
        if (auto status = none.Open(empty); !status) {
            logger_.Errorf("Compression error: %s", status.error().message);
            return std::nullopt;
        }
        (void)none.Close();
        compressedBytes = empty.size();
    }
    logger_.Infof("Collected data size: %.3f MB (%.3f MB uncompressed)",
                  static_cast<double>(compressedBytes) / kBytesPerMB, static_cast<double>(payloadBytes) / kBytesPerMB);
    if (!whole && interval.batches.empty()) return std::nullopt;
    return interval;
}

}  // namespace vorn

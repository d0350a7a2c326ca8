#include "netflowlib/analyzer.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "netflowlib/batch_keeper.h"
#include "netflowlib/connection_map.h"
#include "netflowlib/entry_types.h"
#include "netflowlib/gzip_writer.h"
#include "netflowlib/https_client.h"
#include "netflowlib/machine_int.h"
#include "netflowlib/settings.h"
#include "netflowlib/stats-compressor.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/platform.h"
#include "vornutility/text_format.h"

namespace vorn {
namespace {

constexpr std::size_t kBlockRecords = 1024;

}  // namespace

std::shared_ptr<AnalyzerContext> InitAnalyzer(const std::shared_ptr<VornLogger>& logger,
                                              std::shared_ptr<const Settings> settings) {
    auto ac = std::make_shared<AnalyzerContext>(logger, std::move(settings));
    logger->Info("analyzer initialized");
    return ac;
}

std::string UploadUrl(const std::string& hostname) { return hostname + "/api/1.0/service_ip_port_packet/compressed/"; }

std::chrono::milliseconds UploadTimeout(MachineInt intervalSeconds) {
    std::int64_t ms = static_cast<std::int64_t>(intervalSeconds) * 800;
    return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 1000, 120000));
}

ServiceIpPort Summarise(const ConnectionKey& key, const ConnectionSummary& s, MachineInt interval) {
    ServiceIpPort record;
    record.Ip1 = IPAddress::V6(key.ip1);
    record.Port1 = key.port1;
    record.Ip2 = IPAddress::V6(key.ip2);
    record.Port2 = key.port2;
    record.Protocol = key.protocol;
    record.CountSpan = static_cast<std::uint32_t>(s.count);
    record.FirstStat.seconds = s.first / 1000000000;
    record.LastStat.seconds = s.previous / 1000000000;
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

AnalyzerContext::AnalyzerContext(std::shared_ptr<VornLogger> logger, std::shared_ptr<const Settings> settings)
    : logger_(std::move(logger)),
      settings_(std::move(settings)),
      keeper_(logger_, MegabytesToBytes(settings_->RetryMemoryMB), Utf8Path(settings_->SpoolDir),
              MegabytesToBytes(settings_->SpoolMaxMB)) {
    keeper_.LoadSpool();
}

void AnalyzerContext::AnalyzeData(const ConnectionMap& map) {
    PanicHandler(*logger_, [&] {
        const auto deadline = std::chrono::steady_clock::now() + UploadTimeout(settings_->Interval);
        Interval interval;
        if (build(map, interval)) deliver(interval, deadline, false);
        intervalEnded(map.size(), false);
        sendKept(deadline);
    });
}

void AnalyzerContext::OnIntervalEnd(IntervalEnd hook) {
    std::lock_guard lock(intervalEndMutex_);
    intervalEnd_ = std::move(hook);
}

void AnalyzerContext::intervalEnded(std::uint64_t connections, bool final) {
    std::lock_guard lock(intervalEndMutex_);
    if (intervalEnd_) intervalEnd_(connections, final);
}

void AnalyzerContext::AnalyzeFinal(const ConnectionMap& map) {
    PanicHandler(*logger_, [&] {
        const auto budget = std::min<std::chrono::milliseconds>(kStopUploadBudget, UploadTimeout(settings_->Interval));
        Interval interval;
        if (build(map, interval)) deliver(interval, std::chrono::steady_clock::now() + budget, true);
        intervalEnded(map.size(), true);
        keeper_.LogUnsavedAtExit();
    });
}

bool AnalyzerContext::build(const ConnectionMap& map, Interval& interval) {
    const Settings& settings = *settings_;
    if (map.refusedPackets() != 0) {
        logger_->Warningf(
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
            logger_->Errorf("Cannot compress the batch of %d connections: %v", batch.records, closed.error());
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
                logger_->Errorf("Compression error: %s", status.error().message);
                return false;
            }
            open = true;
        }
        ServiceIpPort record = Summarise(key, summary, settings.Interval);
        interval.packets += record.CountSpan;
        batch.packets += summary.count;
        ++batch.records;
        if (settings.PrintData) logger_->Infof("Payload: %s", record.JSON());
        auto bytes = record.ToBinary();
        block.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        payloadBytes += bytes.size();
        if (block.size() >= kBlockRecords * ServiceIpPort::kRecordSize) {
            gzip->Write(block);
            block.clear();
        }
        if (batch.records == maxRecordsPerUpload_) finish();
    }
    if (open) finish();
    if (payloadBytes == 0) {
        // The size line of an empty interval: the size of an empty gzip member, as before.
        std::string empty;
        GzipWriter none;
        if (auto status = none.Open(empty); !status) {
            logger_->Errorf("Compression error: %s", status.error().message);
            return false;
        }
        (void)none.Close();
        compressedBytes = empty.size();
    }
    logger_->Infof("Collected data size: %.3f MB (%.3f MB uncompressed)", static_cast<double>(compressedBytes) / 1e6,
                   static_cast<double>(payloadBytes) / 1e6);
    return whole || !interval.batches.empty();
}

void AnalyzerContext::deliver(Interval& interval, std::chrono::steady_clock::time_point deadline, bool final) {
    const Settings& settings = *settings_;
    std::uint64_t delivered = 0, kept = 0, refused = 0;
    bool applianceAnswers = true;
    std::string answer;
    for (Batch& batch : interval.batches) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        Delivery outcome = Delivery::kRetryLater;
        if (applianceAnswers && left.count() > 0) outcome = post(batch.body, left, &answer);
        if (outcome == Delivery::kDelivered) {
            delivered += batch.records;
        } else if (outcome == Delivery::kRefused) {
            refused += batch.records;
            logger_->Errorf("The appliance refused a batch of %d records (%d packets): it is dropped", batch.records,
                            batch.packets);
        } else {
            applianceAnswers = false;  // the rest of this interval waits with it
            kept += batch.records;
            if (!final) {
                logger_->Infof("Batch of %d records (%d packets) kept for a later upload", batch.records,
                               batch.packets);
            }
            keeper_.Keep(std::move(batch));
        }
    }
    const std::uint64_t records = delivered + kept + refused;
    if (records != 0 && delivered == records && (settings.Debug || settings.OnlyStats)) {
        logger_->Info("---------------------");
        logger_->Infof(
            "Information about %d unique IP:PORT:IP:PORT pairs (from %d packets) has been sent. %d pairs were ingored "
            "because port information was empty.\n",
            interval.pairs, interval.packets, interval.discarded);
        logger_->Infof("Server Response: %s", answer);
        logger_->Info("---------------------");
    }
    if (final) {
        // Kept batches are in the spool when it is on; otherwise they end with the process.
        const bool spooled = !settings.SpoolDir.empty() && settings.SpoolMaxMB > 0;
        logger_->Infof("Final batch at stop: %d records (%d packets): %d delivered, %d %s, %d refused", records,
                       interval.packets, delivered, kept, std::string(spooled ? "spooled" : "dropped"), refused);
    }
}

void AnalyzerContext::sendKept(std::chrono::steady_clock::time_point deadline) {
    while (!keeper_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        const Batch* oldest = keeper_.Oldest();
        if (oldest == nullptr) return;
        const std::uint64_t records = oldest->records, packets = oldest->packets;
        Delivery outcome = post(oldest->body, left, nullptr);
        if (outcome == Delivery::kRetryLater) return;  // still down: the rest waits for the next interval
        if (outcome == Delivery::kDelivered) {
            logger_->Infof("Kept batch of %d records (%d packets) delivered, %d kept batches left", records, packets,
                           keeper_.size() - 1);
        } else {
            logger_->Errorf("The appliance refused a kept batch of %d records (%d packets): it is dropped", records,
                            packets);
        }
        keeper_.RemoveOldest();
    }
}

Delivery AnalyzerContext::post(const std::string& body, std::chrono::milliseconds timeout, std::string* answer) {
    const Settings& settings = *settings_;
    HttpsRequest request;
    request.url = UploadUrl(settings.Hostname);
    if (!IsHttpsUrl(request.url)) {
        // The credentials would travel in the clear: nothing is sent.
        logger_->Error(Error{
            Sprintf("refusing to upload to %q: the appliance address must start with https://", settings.Hostname)});
        return Delivery::kRefused;
    }
    request.user = settings.Username;
    request.password = settings.Password;
    request.headers = {
        {"X-Vorn-Source", Sprintf("%s_%s_%s_v%s", "vorn_hostprobe", PlatformWord(), ArchitectureWord(), "1.0.0")},
        {"Content-Type", "application/octet-stream"},
    };
    request.body = body;
    request.timeout = std::min(timeout, UploadTimeout(settings.Interval));

    auto response = PostHttps(request);
    if (!response) {
        logger_->Error(response.error());
        return Delivery::kRetryLater;
    }
    const long status = response->status;
    if (status < 200 || status > 299) {
        constexpr std::size_t kShownBody = 2000;
        std::string shown = response->body.substr(0, kShownBody);
        if (response->body.size() > kShownBody) shown += "...";
        logger_->Errorf("Upload not accepted by the appliance: HTTP status %d, response: %s", status, shown);
        return status == 408 || status == 429 || (status >= 500 && status <= 599) ? Delivery::kRetryLater
                                                                                  : Delivery::kRefused;
    }
    if (answer != nullptr) *answer = std::move(response->body);
    return Delivery::kDelivered;
}

}  // namespace vorn

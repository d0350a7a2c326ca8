#include "netflowlib/analyzer.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "netflowlib/connection_map.h"
#include "netflowlib/entry_types.h"
#include "netflowlib/gzip_writer.h"
#include "netflowlib/https_client.h"
#include "netflowlib/machine_int.h"
#include "netflowlib/settings.h"
#include "netflowlib/stats-compressor.h"
#include "vornlogger/VornLogger.h"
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

void AnalyzerContext::AnalyzeData(const ConnectionMap& map) {
    PanicHandler(*logger_, [&] { analyze(map); });
}

void AnalyzerContext::analyze(const ConnectionMap& map) {
    const Settings& settings = *settings_;
    // Records are compressed as they are made, a block at a time, so the uncompressed batch is never
    // whole in memory.
    std::string compressed;
    GzipWriter gzip;
    if (auto status = gzip.Open(compressed); !status) {
        logger_->Errorf("Compression error: %s", status.error().message);
        return;
    }
    std::string block;
    block.reserve(kBlockRecords * ServiceIpPort::kRecordSize);
    std::uint64_t payloadBytes = 0;
    std::uint64_t pairs = 0, packets = 0, discarded = 0;
    for (const auto& [key, summary] : map) {
        ++pairs;
        if (key.port1 == 0 || key.port2 == 0) {
            ++discarded;
            continue;
        }
        ServiceIpPort record = Summarise(key, summary, settings.Interval);
        packets += record.CountSpan;
        if (settings.PrintData) logger_->Infof("Payload: %s", record.JSON());
        auto bytes = record.ToBinary();
        block.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        payloadBytes += bytes.size();
        if (block.size() >= kBlockRecords * ServiceIpPort::kRecordSize) {
            gzip.Write(block);
            block.clear();
        }
    }
    gzip.Write(block);
    if (auto closed = gzip.Close(); !closed) {
        // A batch that is not one whole gzip member would be refused or misread: it is not sent.
        logger_->Errorf("Cannot compress the batch of %d connections: %v", pairs, closed.error());
        return;
    }

    logger_->Infof("Collected data size: %.3f MB (%.3f MB uncompressed)", static_cast<double>(compressed.size()) / 1e6,
                   static_cast<double>(payloadBytes) / 1e6);
    if (payloadBytes == 0) return;
    upload(compressed, pairs, packets, discarded);
}

void AnalyzerContext::upload(const std::string& compressed, std::uint64_t pairs, std::uint64_t packets,
                             std::uint64_t discarded) {
    const Settings& settings = *settings_;
    HttpsRequest request;
    request.url = UploadUrl(settings.Hostname);
    if (!IsHttpsUrl(request.url)) {
        // The credentials would travel in the clear: nothing is sent.
        logger_->Error(Error{
            Sprintf("refusing to upload to %q: the appliance address must start with https://", settings.Hostname)});
        return;
    }
    request.user = settings.Username;
    request.password = settings.Password;
    request.headers = {
        {"X-Vorn-Source", Sprintf("%s_%s_%s_v%s", "vorn_hostprobe", PlatformWord(), ArchitectureWord(), "1.0.0")},
        {"Content-Type", "application/octet-stream"},
    };
    request.body = compressed;
    request.timeout = UploadTimeout(settings.Interval);

    auto response = PostHttps(request);
    if (!response) {
        logger_->Error(response.error());
        return;
    }
    if (response->status < 200 || response->status > 299) {
        constexpr std::size_t kShownBody = 2000;
        std::string body = response->body.substr(0, kShownBody);
        if (response->body.size() > kShownBody) body += "...";
        logger_->Errorf("Upload not accepted by the appliance: HTTP status %d, response: %s", response->status, body);
        return;
    }
    if (settings.Debug || settings.OnlyStats) {
        logger_->Info("---------------------");
        logger_->Infof(
            "Information about %d unique IP:PORT:IP:PORT pairs (from %d packets) has been sent. %d pairs were ingored "
            "because port information was empty.\n",
            pairs, packets, discarded);
        logger_->Infof("Server Response: %s", response->body);
        logger_->Info("---------------------");
    }
}

}  // namespace vorn

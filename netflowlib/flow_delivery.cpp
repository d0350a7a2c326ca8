#include "netflowlib/flow_delivery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "netflowlib/batch.h"
#include "netflowlib/batch_keeper.h"
#include "netflowlib/https_client.h"
#include "netflowlib/machine_int.h"
#include "netflowlib/settings.h"
#include "netflowlib/upload_poster.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/clock.h"
#include "vornutility/platform.h"

namespace vorn {

std::string UploadUrl(const std::string& hostname) { return hostname + "/api/1.0/service_ip_port_packet/compressed/"; }

std::chrono::milliseconds UploadTimeout(MachineInt intervalSeconds) {
    std::int64_t ms = static_cast<std::int64_t>(intervalSeconds) * 800;
    return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 1000, 120000));
}

FlowDelivery::FlowDelivery(VornLogger& logger, const Settings& settings, Clock& clock)
    : logger_(logger),
      settings_(settings),
      clock_(clock),
      ownPoster_(std::make_unique<HttpsUploadPoster>(settings, stopDeadline_, clock)),
      poster_(*ownPoster_),
      keeper_(logger_, MegabytesToBytes(settings_.RetryMemoryMB), Utf8Path(settings_.SpoolDir),
              MegabytesToBytes(settings_.SpoolMaxMB), settings_.SpoolDirNamed) {
    keeper_.LoadSpool();
}

FlowDelivery::FlowDelivery(VornLogger& logger, const Settings& settings, Clock& clock, UploadPoster& poster)
    : logger_(logger),
      settings_(settings),
      clock_(clock),
      poster_(poster),
      keeper_(logger_, MegabytesToBytes(settings_.RetryMemoryMB), Utf8Path(settings_.SpoolDir),
              MegabytesToBytes(settings_.SpoolMaxMB), settings_.SpoolDirNamed) {
    keeper_.LoadSpool();
}

void FlowDelivery::StopBy(Deadline deadline) {
    stopDeadline_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(),
                        std::memory_order_relaxed);
}

FlowDelivery::Deadline FlowDelivery::limited(Deadline deadline) const {
    const Deadline stop{std::chrono::nanoseconds(stopDeadline_.load(std::memory_order_relaxed))};
    return std::min(deadline, stop);
}

std::pair<std::uint64_t, std::uint64_t> FlowDelivery::Unsaved() const {
    return {unsavedRecords_.load(std::memory_order_relaxed), unsavedPackets_.load(std::memory_order_relaxed)};
}

void FlowDelivery::publishUnsaved(std::uint64_t records, std::uint64_t packets) {
    const auto [keptRecords, keptPackets] = keeper_.MemoryOnly();
    unsavedRecords_.store(keptRecords + records, std::memory_order_relaxed);
    unsavedPackets_.store(keptPackets + packets, std::memory_order_relaxed);
}

void FlowDelivery::SendInterval(IntervalBatches& interval, Deadline deadline, bool final) {
    const Settings& settings = settings_;
    deadline = limited(deadline);
    std::uint64_t delivered = 0, spooled = 0, inMemory = 0, refused = 0;
    // What of the interval is only in memory: the batches not yet in the spool, delivered or refused.
    std::uint64_t pendingRecords = 0, pendingPackets = 0;
    for (const Batch& batch : interval.batches) {
        pendingRecords += batch.records;
        pendingPackets += batch.packets;
    }
    publishUnsaved(pendingRecords, pendingPackets);
    bool applianceAnswers = true;
    std::string answer;
    for (Batch& batch : interval.batches) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.Now());
        Delivery outcome = Delivery::kRetryLater;
        std::filesystem::path written;  // the batch's spool file while it is sent
        if (applianceAnswers && left >= kMinimumUploadTime) {
            // In the spool before the post starts, so that an end of the process meanwhile (a second stop
            // request, a kill) does not lose it; it leaves the spool once delivered.
            written = keeper_.WriteAhead(batch);
            pendingRecords -= batch.records;
            pendingPackets -= batch.packets;
            publishUnsaved(pendingRecords + (written.empty() ? batch.records : 0),
                           pendingPackets + (written.empty() ? batch.packets : 0));
            outcome = post(batch.body, left, &answer);
        } else {
            pendingRecords -= batch.records;
            pendingPackets -= batch.packets;
        }
        if (outcome == Delivery::kDelivered) {
            keeper_.Discard(written);
            delivered += batch.records;
        } else if (outcome == Delivery::kRefused) {
            keeper_.Discard(written);
            refused += batch.records;
            logger_.Errorf("The appliance refused a batch of %d records (%d packets): it is dropped", batch.records,
                           batch.packets);
        } else {
            applianceAnswers = false;  // the rest of this interval waits with it
            if (!final) {
                logger_.Infof("Batch of %d records (%d packets) kept for a later upload", batch.records, batch.packets);
            }
            const std::uint64_t records = batch.records;
            (keeper_.Keep(std::move(batch), std::move(written)) ? spooled : inMemory) += records;
        }
        publishUnsaved(pendingRecords, pendingPackets);
    }
    const std::uint64_t records = delivered + spooled + inMemory + refused;
    if (records != 0 && delivered == records && (settings.Debug || settings.OnlyStats)) {
        logger_.Info("---------------------");
        logger_.Infof(
            "Information about %d unique IP:PORT:IP:PORT pairs (from %d packets) has been sent. %d pairs were ingored "
            "because port information was empty.\n",
            interval.pairs, interval.packets, interval.discarded);
        logger_.Infof("Server Response: %s", answer);
        logger_.Info("---------------------");
    }
    if (final) {
        // Only what is on disk outlives the process; batches held in memory end with it.
        logger_.Infof("Final batch at stop: %d records (%d packets): %d delivered, %d spooled, %d lost, %d refused",
                      records, interval.packets, delivered, spooled, inMemory, refused);
    }
}

void FlowDelivery::SendKept(Deadline deadline) {
    deadline = limited(deadline);
    while (!keeper_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.Now());
        if (left < kMinimumUploadTime) return;  // the scraps of a budget: the next interval sends it
        const Batch* oldest = keeper_.Oldest();
        if (oldest == nullptr) return;
        const std::uint64_t records = oldest->records, packets = oldest->packets;
        Delivery outcome = post(oldest->body, left, nullptr);
        if (outcome == Delivery::kRetryLater) return;  // still down: the rest waits for the next interval
        if (outcome == Delivery::kDelivered) {
            logger_.Infof("Kept batch of %d records (%d packets) delivered, %d kept batches left", records, packets,
                          keeper_.size() - 1);
        } else {
            logger_.Errorf("The appliance refused a kept batch of %d records (%d packets): it is dropped", records,
                           packets);
        }
        keeper_.RemoveOldest();
        publishUnsaved(0, 0);
    }
}

Delivery FlowDelivery::post(const std::string& body, std::chrono::milliseconds timeout, std::string* answer) {
    auto response = poster_.Post(body, std::min(timeout, UploadTimeout(settings_.Interval)));
    if (!response) {
        logger_.Error(response.error());
        return Delivery::kRetryLater;
    }
    const long status = response->status;
    if (status < 200 || status > 299) {
        constexpr std::size_t kShownBody = 2000;
        std::string shown = response->body.substr(0, kShownBody);
        if (response->body.size() > kShownBody) shown += "...";
        logger_.Errorf("Upload not accepted by the appliance: HTTP status %d, response: %s", status, shown);
        // A rejected login (401, 403) is kept too: a password rotated at the appliance loses nothing while
        // the settings follow.
        const bool later =
            status == 401 || status == 403 || status == 408 || status == 429 || (status >= 500 && status <= 599);
        return later ? Delivery::kRetryLater : Delivery::kRefused;
    }
    if (answer != nullptr) *answer = std::move(response->body);
    return Delivery::kDelivered;
}

}  // namespace vorn

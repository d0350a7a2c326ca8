#include "capture-agent/pipeline.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "netflowlib/connection_map.h"
#include "netflowlib/flow_delivery.h"
#include "vornutility/platform.h"
#include "vornutility/text_format.h"

namespace vorn {

Pipeline::~Pipeline() {
    // The ticker may still analyse an interval: it must not reach the report, which goes first.
    if (analyzer) analyzer->OnIntervalEnd(nullptr);
    endCaptureAndDrain();
}

void Pipeline::StartCapture() {
    if (!entryProcessor_.joinable()) {
        entryProcessor_ = std::thread([&context = *entryContext] {
            NameThisThread("ca-entries");
            context.EntryProcessor();
        });
    }
    capture->StartPcap();
}

void Pipeline::WindDown() {
    // The whole wind-down, an upload under way on the ticker included, ends within the stop's budget;
    // what the appliance has not taken by then is in the spool.
    if (delivery) delivery->StopBy(delivery->clock().Now() + kStopUploadBudget);
    // 1. A sniffer ends with the first frame after the stop signal: frames that reached the device before
    //    the stop are let through first, so that the last interval counts them.
    std::this_thread::sleep_for(capture->CatchUpTime());
    // 2. Stop the capture and drain the entries queue into the cache.
    capture->StopPcap();
    endCaptureAndDrain();
    // 3. The last switch; the full map is analysed and sent here, its lines and the stop's lines logged.
    cache->Flush([this](const ConnectionMap& map) {
        lastIntervalAnalysed_ = true;
        analyzer->AnalyzeFinal(map);
    });
}

std::string Pipeline::Abandoned() const {
    const auto [records, packets] = delivery ? delivery->Unsaved() : std::pair<std::uint64_t, std::uint64_t>{0, 0};
    std::string text = Sprintf("%d records (%d packets) not in the spool", records, packets);
    if (!lastIntervalAnalysed_ && cache && entries) {
        text +=
            Sprintf(", the last interval's %d connections and %d queued entries", cache->ActiveSize(), entries->size());
    }
    return text + " end with the process";
}

void Pipeline::endCaptureAndDrain() {
    if (capture) capture->Shutdown();  // no entry follows once the sniffers are joined
    if (entries) entries->Close();     // the entry processor takes what is queued, then returns
    if (entryProcessor_.joinable()) entryProcessor_.join();
}

}  // namespace vorn

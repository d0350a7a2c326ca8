#include "capture-agent/pipeline.h"

#include <thread>

#include "netflowlib/connection_map.h"
#include "vornutility/platform.h"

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
    // 1. A sniffer ends with the first frame after the stop signal: frames that reached the device before
    //    the stop are let through first, so that the last interval counts them.
    std::this_thread::sleep_for(capture->CatchUpTime());
    // 2. Stop the capture and drain the entries queue into the cache.
    capture->StopPcap();
    endCaptureAndDrain();
    // 3. The last switch; the full map is analysed and sent here, its lines and the stop's lines logged.
    cache->Flush([this](const ConnectionMap& map) { analyzer->AnalyzeFinal(map); });
}

void Pipeline::endCaptureAndDrain() {
    if (capture) capture->Shutdown();  // no entry follows once the sniffers are joined
    if (entries) entries->Close();     // the entry processor takes what is queued, then returns
    if (entryProcessor_.joinable()) entryProcessor_.join();
}

}  // namespace vorn

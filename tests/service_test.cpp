// The service over the pipeline: it owns the run task and the entry processor, and its teardown ends the
// capture and hands every queued entry to the cache before it joins them.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "capture-agent/pcap.h"
#include "capture-agent/pcap_library.h"
#include "capture-agent/service.h"
#include "netflowlib/connection-cache.h"
#include "netflowlib/connection_map.h"
#include "netflowlib/entry.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/settings.h"
#include "tests/support/fake_pcap_library.h"
#include "tests/support/frames.h"
#include "tests/support/manual_clock.h"
#include "vornlogger/VornLogger.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace frames;

TEST(ServiceTest, TeardownEndsTheCaptureAndLeavesEveryCapturedPacketInTheCache) {
    const fs::path dir = fs::temp_directory_path() / "service-test";
    fs::create_directories(dir);
    auto logger = NewLogger(dir.string(), "service", {.SynchronousMode = true, .UnifiedLogFile = true});
    auto settings = std::make_shared<Settings>();
    settings->Interval = 60;

    testing_support::FakePcapLibrary library;
    std::deque<int> reads(50, kPcapPacket);  // then every read times out
    library.Script(reads, Ethernet(0x0800, IPv4(6, {10, 0, 0, 1}, {10, 0, 0, 2}, Tcp(1000, 80))));

    auto cache = std::make_shared<ConnectionCache>(
        logger, settings, [](const ConnectionMap&) {}, std::chrono::seconds(60),
        std::make_shared<testing_support::ManualClock>());
    auto entries = std::make_shared<EntryQueue>(1000);
    auto entryContext = InitEntryContext(logger, entries, settings, cache);
    auto capture = std::make_shared<PcapContext>(logger, settings, SnifferConfig{"fake0"},
                                                 std::make_shared<CaptureFilters>(), entries, &library);
    {
        Service service(logger, entryContext, capture, entries);
        ASSERT_TRUE(service.Start());
        // Past the scripted packets: the sniffer is waiting on a silent device.
        for (int i = 0; i < 5000 && library.readsMade.load() < 60; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(library.readsMade.load(), 60);
    }  // no Stop: the teardown alone ends the sniffer, drains the queue and joins every thread

    EXPECT_EQ(library.closed.load(), 1);
    const ConnectionMap& map = cache->nextCache();
    EXPECT_EQ(map.size(), 1u);
    if (!map.empty()) {
        EXPECT_EQ(map.begin()->second.count, 50u);
    }
    // Every holder of the logger lets go, so that Windows lets the log file be removed.
    capture.reset();
    entryContext.reset();
    cache.reset();
    logger.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace vorn

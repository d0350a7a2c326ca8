// The pipeline: it owns the entry processor; its teardown ends the capture and hands every queued entry
// to the cache before it joins it, and its wind-down delivers every captured packet in the last interval.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "capture-agent/capture_filters.h"
#include "capture-agent/pcap.h"
#include "capture-agent/pcap_library.h"
#include "capture-agent/pipeline.h"
#include "capture-agent/service.h"
#include "capture-agent/sniffer.h"
#include "netflowlib/analyzer.h"
#include "netflowlib/connection-cache.h"
#include "netflowlib/connection_map.h"
#include "netflowlib/entry.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/flow_delivery.h"
#include "netflowlib/settings.h"
#include "tests/support/fake_pcap_library.h"
#include "tests/support/files.h"
#include "tests/support/frames.h"
#include "tests/support/manual_clock.h"
#include "vornlogger/VornLogger.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace frames;

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_);
        logger_ = NewLogger(dir_.string(), "pipeline", {.SynchronousMode = true, .UnifiedLogFile = true});
        std::deque<int> reads(50, kPcapPacket);  // then every read times out
        library_.Script(reads, Ethernet(0x0800, IPv4(6, {10, 0, 0, 1}, {10, 0, 0, 2}, Tcp(1000, 80))));
    }
    void TearDown() override {
        logger_.reset();  // Windows lets the log file be removed once it is closed
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The pieces the capture needs, the cache on a clock that never ticks by itself; with an appliance
    // address, the analyzer and the delivery too.
    void Build(Pipeline& pipe, const std::string& host = {}) {
        pipe.settings = InitSettings(logger_.get(), true);
        Settings& settings = *pipe.settings->Settings;
        settings.Interval = 60;
        settings.Hostname = host;
        ConnectionCache::Analyze analyze = [](const ConnectionMap&) {};
        if (!host.empty()) {
            pipe.delivery = std::make_unique<FlowDelivery>(*logger_, settings, clock_);
            pipe.analyzer = InitAnalyzer(*logger_, settings, *pipe.delivery);
            analyze = [&analyzer = *pipe.analyzer](const ConnectionMap& map) { analyzer.AnalyzeData(map); };
        }
        pipe.cache = std::make_unique<ConnectionCache>(settings, std::move(analyze), std::chrono::seconds(60), clock_);
        pipe.entries = std::make_unique<EntryQueue>(1000);
        pipe.entryContext = InitEntryContext(*logger_, *pipe.entries, settings, *pipe.cache);
        pipe.filters = std::make_unique<CaptureFilters>();
        pipe.capture = std::make_unique<PcapContext>(*logger_, clock_, settings, SnifferConfig{"fake0"}, *pipe.filters,
                                                     *pipe.entries, &library_);
    }
    // Waits until the sniffer is past the scripted packets, on a silent device.
    void WaitPastThePackets() {
        for (int i = 0; i < 5000 && library_.readsMade.load() < 60; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(library_.readsMade.load(), 60);
    }

    const fs::path dir_ = fs::temp_directory_path() / ("pipeline-test-" + std::to_string(std::random_device{}()));
    std::unique_ptr<VornLogger> logger_;
    testing_support::FakePcapLibrary library_;
    testing_support::ManualClock clock_;
};

TEST_F(PipelineTest, TeardownEndsTheCaptureAndLeavesEveryCapturedPacketInTheCache) {
    std::unique_ptr<ConnectionCache> cache;  // outlives the pipeline, to be looked into once it is gone
    {
        Pipeline pipe;
        Build(pipe);
        cache = std::move(pipe.cache);
        Service service(*logger_, pipe);
        ASSERT_TRUE(service.Start());
        WaitPastThePackets();
    }  // no stop: the teardown alone ends the sniffer, drains the queue and joins every thread
    EXPECT_EQ(library_.closed.load(), 1);
    const ConnectionMap& map = cache->nextCache();
    EXPECT_EQ(map.size(), 1u);
    if (!map.empty()) {
        EXPECT_EQ(map.begin()->second.count, 50u);
    }
}

// The stop the agent runs: every captured packet reaches the last interval's analysis, on the stopping
// thread, followed by the stop's lines.
TEST_F(PipelineTest, WindDownAnalysesEveryCapturedPacketInTheLastInterval) {
    Pipeline pipe;
    Build(pipe, "https://localhost:1");  // nobody answers: the batch is kept, in memory only
    Service service(*logger_, pipe);
    ASSERT_TRUE(service.Start());
    WaitPastThePackets();
    ASSERT_TRUE(service.Stop());
    EXPECT_EQ(library_.closed.load(), 1);
    const std::string log = testing_support::ReadFile(dir_ / "pipeline.log");
    EXPECT_NE(log.find("Final batch at stop: 1 records (50 packets): 0 delivered, 0 spooled, 1 lost, 0 refused"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("were held in memory only and end with the process"), std::string::npos) << log;
}

}  // namespace
}  // namespace vorn

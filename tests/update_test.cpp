// Self-update end to end: the real agent asks flow-sink, which serves another build of the agent.
// Runs under tests/run-with-test-ca (the certificate folder comes last on the command line).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/flow_sink.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using testing_support::FlowSink;
using testing_support::ReadWhole;

namespace {

std::string gCerts;

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/update-test-XXXXXX";
        dir_ = mkdtemp(pattern);
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "cfg");
        fs::copy_file(AGENT_BINARY, Agent());
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path Agent() const { return dir_ / "bin" / "capture-agent"; }
    std::string Log() const { return ReadWhole(dir_ / "logs" / "capture-agent.log"); }

    // A settings file whose bad port list stops the run right after the update check, so that every
    // agent, old or new, ends by itself.
    void WriteSettings(const std::string& host) {
        std::ofstream(dir_ / "cfg" / "vornpcap.json")
            << R"({"varnex":{"host":")" << host << R"(","user":"agent","password":"s3cret"},"common":{"interval":60},)"
            << R"("pcap":{"include-source-tcp-ports":"443,80"}})";
    }
    testing_support::ProcessResult Run(const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> command = prefix;
        command.push_back(Agent().string());
        for (const char* a : {"-settings-dir", "cfg", "-logs-dir", "logs"}) command.push_back(a);
        // The process ends when every process holding its output has ended, the new build included.
        return testing_support::Run(command, dir_.string(), 60);
    }
    void ExpectInOrder(const std::vector<std::string>& lines) {
        std::string log = Log();
        std::size_t at = 0;
        for (const auto& line : lines) {
            std::size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing after position " << at << ": " << line << "\n" << log;
            at = found + line.size();
        }
    }

    fs::path dir_;
};

TEST_F(UpdateTest, NewBuildReplacesTheExecutableAndStartsWithTheSameFlags) {
    FlowSink sink(
        dir_, gCerts, "server",
        {"--update-file", AGENT_NEXT_BINARY, "--update-platform", "linux_amd64", "--update-version", "99.99.99.1"});
    WriteSettings(sink.url());
    std::ofstream(dir_ / "bin" / ".capture-agent.old") << "left over from an earlier update";
    auto r = Run();
    EXPECT_EQ(r.status, 0) << r.err;  // the old process returns after starting the new one
    ExpectInOrder({
        "Checking for available update",
        "Update available, applying...",
        "Starting child process with new update",
        "Child process started with new update",
        // the new build, with the same -settings-dir and -logs-dir
        "Checking for available update",
        "No update available",
        "Starting packet capture. Internal version: 99.99.99.1",
        "Error processing source TCP ports list: 443,80",
    });
    EXPECT_EQ(Log().find("Internal version: 16."), std::string::npos);  // the old build never went on
    EXPECT_EQ(ReadWhole(Agent()), ReadWhole(AGENT_NEXT_BINARY));
    EXPECT_EQ(fs::status(Agent()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(dir_ / "bin" / ".capture-agent.old"));
    EXPECT_FALSE(fs::exists(dir_ / "bin" / ".capture-agent.new"));
}

TEST_F(UpdateTest, BodiesUnder2000BytesAreRejectedAnd2000AreApplied) {
    std::string shortBody(1999, 'x'), longBody(2000, 'y');
    std::ofstream(dir_ / "short") << shortBody;
    std::ofstream(dir_ / "long") << longBody;
    {
        FlowSink sink(dir_, gCerts, "server",
                      {"--update-file", (dir_ / "short").string(), "--update-platform", "linux_amd64"});
        WriteSettings(sink.url());
        auto r = Run();
        EXPECT_EQ(r.status, 1);  // carried on to the bad port list
        ExpectInOrder({"Bad data in response body, update failed, response length: 1999",
                       "Starting packet capture. Internal version: "});
        EXPECT_EQ(ReadWhole(Agent()), ReadWhole(AGENT_BINARY));
    }
    {
        FlowSink sink(dir_, gCerts, "server",
                      {"--update-file", (dir_ / "long").string(), "--update-platform", "linux_amd64"});
        WriteSettings(sink.url());
        auto r = Run();
        EXPECT_EQ(r.status, 0);
        // The body is applied as it is; that it cannot run is not examined.
        ExpectInOrder({"Update available, applying...", "Child process started with new update"});
        EXPECT_EQ(ReadWhole(Agent()), longBody);
    }
}

TEST_F(UpdateTest, FailedChecksAreLoggedAndStartUpCarriesOn) {
    FlowSink failing(dir_, gCerts, "server", {"--update-status", "500"});
    struct Case {
        std::string name;
        std::string host;
        std::string error;
        std::string next;
    } cases[] = {
        {"status 500", failing.url(), "[Error]: none (the appliance answered with HTTP status 500)",
         "Starting packet capture."},
        {"unreachable", "https://localhost:1",
         "[Error]: Post \"https://localhost:1/api/1.0/remote_agent_update/\": ", "Starting packet capture."},
        {"plain http", "http://localhost:" + std::to_string(failing.port()), "not an https address",
         "Starting packet capture."},
        {"empty host", "", "[Error]: refusing to send credentials to /api/1.0/remote_agent_update/",
         "Please set Varnex app host, username and password"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "logs");
        WriteSettings(c.host);
        auto r = Run();
        EXPECT_EQ(r.status, 1) << c.name;
        ExpectInOrder({"Checking for available update", "Failed when hitting the api", c.error, c.next});
        EXPECT_EQ(Log().find("s3cret"), std::string::npos) << c.name;
        EXPECT_EQ(ReadWhole(Agent()), ReadWhole(AGENT_BINARY)) << c.name;
    }
}

TEST_F(UpdateTest, ReadOnlyDirectoryLeavesTheRunningBuildInPlace) {
    FlowSink sink(
        dir_, gCerts, "server",
        {"--update-file", AGENT_NEXT_BINARY, "--update-platform", "linux_amd64", "--update-version", "99.99.99.1"});
    WriteSettings(sink.url());
    // A read-only mount of the program's folder, in a mount namespace of the agent's own.
    auto r = Run({"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c",
                  "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", (dir_ / "bin").string()});
    EXPECT_EQ(r.status, 1) << r.err;
    ExpectInOrder({"Update available, applying...", "Applying update failed, continue without updating",
                   "Starting packet capture. Internal version: 16."});
    EXPECT_EQ(ReadWhole(Agent()), ReadWhole(AGENT_BINARY));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: update-tests CERT_DIR (run it through tests/run-with-test-ca)\n");
        return 2;
    }
    gCerts = argv[argc - 1];
    return RUN_ALL_TESTS();
}

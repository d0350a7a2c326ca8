// Runs the real capture-agent-setup program, copied into a folder of the test's own (it finds the agent's
// files beside itself), on settings folders the tests make, and checks what it writes and removes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using testing_support::ProcessResult;
using testing_support::ReadFile;

namespace {

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/setup-test-XXXXXX";
        root_ = mkdtemp(pattern);
        fs::create_directories(root_ / "program");
        fs::copy_file(SETUP_BINARY, root_ / "program" / "capture-agent-setup");
    }
    void TearDown() override { fs::remove_all(root_); }

    ProcessResult Step(const std::string& step, const std::vector<std::string>& properties, const fs::path& dir = {}) {
        std::vector<std::string> args = {(root_ / "program" / "capture-agent-setup").string(), step, "-settings-dir",
                                         (dir.empty() ? data() : dir).string(), "--"};
        args.insert(args.end(), properties.begin(), properties.end());
        return testing_support::Run(args, root_.string());
    }
    fs::path data() const { return root_ / "data"; }
    fs::path settings() const { return data() / "vornpcap.json"; }
    static void Write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    static nlohmann::json Json(const fs::path& path) { return nlohmann::json::parse(ReadFile(path), nullptr, false); }
    static unsigned Mode(const fs::path& path) {
        struct stat status {};
        lstat(path.c_str(), &status);
        return status.st_mode & 07777;
    }
    static uid_t Owner(const fs::path& path) {
        struct stat status {};
        lstat(path.c_str(), &status);
        return status.st_uid;
    }

    fs::path root_;
};

TEST_F(SetupTest, FirstInstallMakesAndRestrictsTheFolderAndWritesOnlyTheGivenValues) {
    auto r = Step("setup", {"host=https://h", "user=u", "password=p", "interval=", "device=eth9"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Json(settings()), nlohmann::json::parse(R"({"varnex":{"host":"https://h","user":"u","password":"p"},
        "pcap":{"device":"eth9"},"common":{"interval":60}})"));
    EXPECT_EQ(Mode(data()), 0700u);
    EXPECT_EQ(Mode(settings()), 0600u);
    EXPECT_TRUE(fs::is_directory(data() / "logs"));
    EXPECT_NE(r.out.find("made the settings folder " + data().string() + " and restricted it"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("password=p"), std::string::npos);
    EXPECT_EQ((r.out + r.err).find(": p\n"), std::string::npos);

    // Without the credentials a first installation makes nothing.
    fs::remove_all(data());
    r = Step("setup", {"host=https://h", "user=u", "password="});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("needs the appliance address, user and password"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(data()));
}

// An existing file, in a folder someone else set up: every key and the text after the document are kept,
// only the given values change, and the file keeps its owner and mode, the folder its mode.
TEST_F(SetupTest, AnUpgradeKeepsEveryKeyTheOwnerAndTheFolder) {
    const std::string text =
        R"({"Varnex":{"Host":"https://old","user":"u","password":"p","extra":[1,2]},)"
        R"("common":{"interval":7,"spool-dir":"","log-files":3},"capture":{"ignore-ips":"10.0.0.1"},"mine":{"a":1}})"
        "\nnotes after the document, which the agent does not read\n";
    Write(settings(), text);
    fs::permissions(data(), fs::perms(0750));
    fs::permissions(settings(), fs::perms(0640));
    ASSERT_EQ(chown(settings().c_str(), 65534, 65534), 0);

    auto r = Step("setup", {"host=", "user=", "password=", "interval=", "device="});  // an upgrade gives none
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(settings()), text);
    EXPECT_NE(r.out.find("exists: its access is left as it is"), std::string::npos) << r.out;

    r = Step("setup", {"password=n3w", "host=https://new"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string written = ReadFile(settings());
    auto expected = nlohmann::json::parse(text.substr(0, text.find('\n')));
    expected["Varnex"]["Host"] = "https://new";  // the key the agent reads, in its own spelling
    expected["Varnex"]["password"] = "n3w";
    std::istringstream in(written);
    nlohmann::json document;
    in >> document;
    EXPECT_EQ(document, expected);
    EXPECT_TRUE(written.ends_with("\nnotes after the document, which the agent does not read\n")) << written;
    EXPECT_EQ(Owner(settings()), 65534u);
    EXPECT_EQ(Mode(settings()), 0640u);
    EXPECT_EQ(Mode(data()), 0750u);

    // EVENTLOG turns the events on (1) or off (0); anything else changes nothing.
    r = Step("setup", {"event-log=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream again(ReadFile(settings()));
    again >> document;
    EXPECT_EQ(document["common"]["event-log"], true);
    expected["common"]["event-log"] = true;
    EXPECT_EQ(document, expected);
    r = Step("setup", {"event-log=yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("EVENTLOG must be 1 (write events) or 0 (none), not yes"), std::string::npos) << r.err;
}

TEST_F(SetupTest, ALinkOrAFileTheAgentRefusesIsLeftAsItIs) {
    Write(root_ / "elsewhere.json", R"({"varnex":{"host":"https://h","user":"u","password":"old"}})");
    fs::create_directories(data());
    fs::create_symlink(root_ / "elsewhere.json", settings());
    auto r = Step("setup", {"password=new"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the settings file " + settings().string() + " is a link"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_symlink(settings()));
    EXPECT_EQ(Json(root_ / "elsewhere.json")["varnex"]["password"], "old");

    fs::remove(settings());
    const std::string refused = R"({"common":{"interval":"60"}})";
    Write(settings(), refused);
    r = Step("setup", {"password=new"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the agent cannot load it"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(settings()), refused);
}

// What cleanup removes is named, file by file: everything else stays, and a folder goes only when empty.
TEST_F(SetupTest, CleanupRemovesTheAgentsFilesByName) {
    const std::vector<fs::path> made = {
        settings(),
        data() / "vornpcap.json.new",
        data() / "report.csv",
        data() / "logs" / "capture-agent.log",
        data() / "logs" / "capture-agent.log.1",
        data() / "logs" / "capture-agent_error.log.2",
        data() / "logs" / "report.csv",
        data() / "logs" / "report.csv.3",
        data() / "logs" / "capture-agent-spool" / ".lock",
        data() / "logs" / "capture-agent-spool" / "batch-00000000000000000001-r3-p4.gz",
        data() / "logs" / "capture-agent-spool" / "batch-00000000000000000002-r3-p4.gz.bad",
        data() / "logs" / "capture-agent-spool" / ".partial-batch-00000000000000000003-r1-p1.gz",
        root_ / "program" / ".capture-agent.old",
        root_ / "program" / ".capture-agent.new",
    };
    const std::vector<fs::path> others = {
        data() / "notes.txt",
        data() / "logs" / "other.log",
        data() / "logs" / "capture-agent.log.old",
        data() / "logs" / "capture-agent-spool" / "batch-1.gz",
    };
    for (const auto& file : made) Write(file, "x");
    for (const auto& file : others) Write(file, "kept");

    auto r = Step("cleanup", {"remove-data=0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(root_ / "program" / ".capture-agent.old"));
    EXPECT_TRUE(fs::exists(settings()));

    r = Step("cleanup", {"remove-data=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& file : made) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : others) EXPECT_EQ(ReadFile(file), "kept") << file;
    EXPECT_NE(r.out.find(data().string() + " holds files the agent did not make: the folder is kept"),
              std::string::npos)
        << r.out;

    // Without the others, the folders go too, once empty.
    for (const auto& file : others) fs::remove(file);
    Write(settings(), "{}");
    r = Step("cleanup", {"remove-data=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_TRUE(fs::exists(root_));
}

TEST_F(SetupTest, CleanupLeavesAFolderWithoutSettingsAndEveryLinkAlone) {
    // A folder that holds no settings file is not the agent's, whatever it holds.
    const fs::path unrelated = root_ / "unrelated";
    Write(unrelated / "capture-agent.log", "kept");
    Write(unrelated / "logs" / "report.csv", "kept");
    auto r = Step("cleanup", {"remove-data=1"}, unrelated);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(unrelated.string() + " holds no settings file vornpcap.json"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(unrelated / "capture-agent.log"));
    EXPECT_TRUE(fs::exists(unrelated / "logs" / "report.csv"));

    // A settings file that is a link: the folder is left untouched too.
    Write(root_ / "target.json", "{}");
    fs::create_symlink(root_ / "target.json", unrelated / "vornpcap.json");
    r = Step("cleanup", {"remove-data=1"}, unrelated);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(unrelated / "capture-agent.log"));
    EXPECT_TRUE(fs::exists(root_ / "target.json"));

    // Links in the agent's folder: a logs folder and a log file that lead elsewhere are not followed, and a
    // spool the settings name outside the folder loses only its batches.
    const fs::path outside = root_ / "outside";
    Write(outside / "capture-agent.log", "kept");
    Write(outside / "report.csv", "kept");
    Write(root_ / "spool" / "batch-00000000000000000001-r1-p1.gz", "x");
    Write(root_ / "spool" / "keep.me", "kept");
    Write(settings(), R"({"common":{"spool-dir":")" + (root_ / "spool").string() + R"("}})");
    fs::create_directory_symlink(outside, data() / "logs");
    fs::create_symlink(outside / "report.csv", data() / "report.csv");
    r = Step("cleanup", {"remove-data=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(outside / "capture-agent.log"), "kept");
    EXPECT_EQ(ReadFile(outside / "report.csv"), "kept");
    EXPECT_TRUE(fs::is_symlink(data() / "logs"));
    EXPECT_TRUE(fs::is_symlink(data() / "report.csv"));
    EXPECT_FALSE(fs::exists(settings()));
    EXPECT_FALSE(fs::exists(root_ / "spool" / "batch-00000000000000000001-r1-p1.gz"));
    EXPECT_EQ(ReadFile(root_ / "spool" / "keep.me"), "kept");
    EXPECT_NE(r.out.find((data() / "logs").string() + " is a link: it is not followed"), std::string::npos) << r.out;
}

TEST_F(SetupTest, CommandLineErrorsEndWithStatusTwo) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"install"}, {"setup"}, {"setup", "-bogus"}, {"cleanup", "-settings-dir"}}) {
        std::vector<std::string> command = {(root_ / "program" / "capture-agent-setup").string()};
        command.insert(command.end(), args.begin(), args.end());
        EXPECT_EQ(testing_support::Run(command, root_.string()).status, 2) << args.front();
    }
    EXPECT_NE(testing_support::Run({(root_ / "program" / "capture-agent-setup").string(), "install"}, root_.string())
                  .err.find("Unknown action install"),
              std::string::npos);
    auto r = Step("setup", {"colour=blue"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unknown property: colour"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(data()));
}

}  // namespace

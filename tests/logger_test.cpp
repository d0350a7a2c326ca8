#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/error.h"
#include "vornutility/platform.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using testing_support::ReadFile;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("logger-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Dir() const { return PathText(dir_); }
    fs::path dir_;
};

TEST_F(LoggerTest, LineLayoutHasPrefixTimeFileLineAndOneNewline) {
    logEvent event;
    event.eventType = eventType::warning;
    event.eventTime = std::chrono::system_clock::now();
    event.eventLocation = {"/src/dir/FILE.cpp", 57};
    std::string line = VornLogger::formatEvent(event, "Log started.");
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(R"(\[WARNING\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) FILE\.cpp:57: Log started\.\n)")))
        << line;
    EXPECT_TRUE(VornLogger::formatEvent(event, "ends\n").ends_with(": ends\n"));
    EXPECT_TRUE(VornLogger::formatEvent(event, "").ends_with(":57: \n"));
    event.eventLocation = {};
    EXPECT_NE(VornLogger::formatEvent(event, "x").find(" ???:0: x"), std::string::npos);
}

TEST_F(LoggerTest, UnifiedFileGetsEveryLevelInOrderAndAppendsAcrossRuns) {
    for (int run = 0; run < 2; ++run) {
        auto logger = NewLogger(Dir(), "app", {.UnifiedLogFile = true});
        logger->Info("plain text");
        logger->Error(Error{"broken"});
        logger->Warning("a", 1, true);
        logger->Infof("Collected data size: %.3f MB (%.3f MB uncompressed)", 0.0, 0.0);
        logger->Debug("hidden without debug mode");
        logger->Debugf("hidden %d", 1);
        logger->Panicf("summary %d\n", 3);
        logger->Drain();
    }
    auto lines = Lines(ReadFile(dir_ / "app.log"));
    const std::vector<std::string> oneRun = {
        "[INFO] Log started.",
        "[INFO] plain text",
        "[ERROR] [broken]",
        "[WARNING] [a 1 true]",
        "[INFO] Collected data size: 0.000 MB (0.000 MB uncompressed)",
        "[PANIC] summary 3",
    };
    ASSERT_EQ(lines.size(), 2 * oneRun.size()) << ReadFile(dir_ / "app.log");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& want = oneRun[i % oneRun.size()];
        std::string prefix = want.substr(0, want.find(' ') + 1);
        std::string message = want.substr(want.find(' ') + 1);
        EXPECT_TRUE(lines[i].starts_with(prefix)) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(": " + message)) << lines[i];
        // The caller's file; the start line carries NewLogger's own location.
        const char* file = i % oneRun.size() == 0 ? " VornLogger.cpp:" : " logger_test.cpp:";
        EXPECT_NE(lines[i].find(file), std::string::npos) << lines[i];
    }
}

TEST_F(LoggerTest, PerLevelFilesAndDebugEcho) {
    ::testing::internal::CaptureStdout();
    {
        auto logger = NewLogger(Dir(), "app", {.DebugMode = true});
        logger->Debugf("debug %s", "shown");
        logger->Info("info line");
        logger->Error("error line");
        logger->Drain();
    }
    std::string echoed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(ReadFile(dir_ / "app_error.log").find("Error log started."), std::string::npos);
    EXPECT_NE(ReadFile(dir_ / "app_error.log").find(": error line\n"), std::string::npos);
    EXPECT_NE(ReadFile(dir_ / "app_panic.log").find("Panic log started."), std::string::npos);
    EXPECT_NE(ReadFile(dir_ / "app_warning.log").find("Warning log started."), std::string::npos);
    EXPECT_NE(ReadFile(dir_ / "app_info.log").find(": info line\n"), std::string::npos);
    EXPECT_NE(ReadFile(dir_ / "app_debug.log").find(": debug shown\n"), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ / "app_info.log").find("error line"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "app.log"));
    auto echoLines = Lines(echoed);
    EXPECT_EQ(echoLines.size(), 8u) << echoed;  // five start lines and three messages
    for (const auto& line : echoLines) EXPECT_TRUE(line.starts_with("(app) [")) << line;

    // Without debug mode nothing is echoed and there is no debug file.
    fs::remove_all(dir_);
    ::testing::internal::CaptureStdout();
    {
        auto logger = NewLogger(Dir(), "app", {});
        logger->Info("quiet");
        logger->Drain();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(dir_ / "app_debug.log"));
}

TEST_F(LoggerTest, MissingDirectoryIsCreatedButNotItsParents) {
    {
        auto logger = NewLogger(Dir() + "/logs", "app", {.UnifiedLogFile = true});
        logger->Drain();
    }
    EXPECT_TRUE(fs::exists(dir_ / "logs/app.log"));

    ::testing::internal::CaptureStderr();
    {
        auto logger = NewLogger(Dir() + "/no/such", "app", {.UnifiedLogFile = true});
        logger->Info("goes nowhere");
        logger->Drain();
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("cannot create or append log file: " + Dir() + "/no/such/app.log, error: ")) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(LoggerTest, GuardCatchesFailuresAndHandlePanicWritesTheStack) {
    auto logger = NewLogger(Dir(), "app", {.UnifiedLogFile = true});
    bool after = false;
    PanicHandler(*logger, [] { throw std::runtime_error("index out of range"); });
    PanicHandler(*logger, [] { throw 42; });
    PanicHandler(*logger, [&] { after = true; });
    logger->HandlePanic(std::nullopt);
    logger->Drain();
    EXPECT_TRUE(after);
    std::string log = ReadFile(dir_ / "app.log");
    auto lines = Lines(log);
    std::size_t panics = 0;
    for (const auto& line : lines) {
        if (!line.starts_with("[PANIC] ")) continue;
        ++panics;
        EXPECT_NE(line.find(" VornLogger.cpp:"), std::string::npos) << line;  // located at HandlePanic
    }
    EXPECT_EQ(panics, 2u) << log;
    EXPECT_NE(log.find(": Panic! recover() returned: index out of range\nStacktrace: "), std::string::npos) << log;
    EXPECT_NE(log.find(": Panic! recover() returned: unexpected failure that is not a std::exception\nStacktrace: "),
              std::string::npos);
}

TEST_F(LoggerTest, ManyThreadsKeepTheirOwnOrderThroughTheQueue) {
    auto logger = NewLogger(Dir(), "app", {.UnifiedLogFile = true});
    constexpr int kThreads = 4, kEach = 500;  // far more than the queue holds, so writers wait
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) logger->Infof("t%d n%d", t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    logger->Drain();
    std::vector<int> next(kThreads, 0);
    auto lines = Lines(ReadFile(dir_ / "app.log"));
    ASSERT_EQ(lines.size(), 1u + kThreads * kEach);
    std::regex pattern(R"(: t(\d) n(\d+)$)");
    for (const auto& line : lines) {
        std::smatch m;
        if (!std::regex_search(line, m, pattern)) continue;
        int t = std::stoi(m[1]), n = std::stoi(m[2]);
        EXPECT_EQ(n, next[t]++) << line;
    }
}

// Rotation by size, for the unified file and the per-level files alike: the set of files stays within the
// bound, no line is split, and the files read oldest first give the newest lines in order.
TEST_F(LoggerTest, FilesRotateBySizeWithoutSplittingOrReorderingLines) {
    for (bool unified : {true, false}) {
        SCOPED_TRACE(unified);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        {
            auto logger = NewLogger(Dir(), "agent", {.UnifiedLogFile = unified, .MaxFileBytes = 2000, .KeptFiles = 3});
            for (int i = 0; i < 500; ++i)
                logger->Infof("line %d %s", i, std::string(static_cast<std::size_t>(i % 37), 'x'));
        }
        const std::string name = unified ? "agent.log" : "agent_info.log";
        EXPECT_FALSE(fs::exists(dir_ / (name + ".3")));
        std::vector<std::string> lines;
        for (const char* suffix : {".2", ".1", ""}) {
            const fs::path file = dir_ / (name + suffix);
            ASSERT_TRUE(fs::exists(file)) << file;
            EXPECT_LE(fs::file_size(file), 2000u) << file;
            for (const auto& line : Lines(ReadFile(file))) lines.push_back(line);
        }
        int previous = -1;
        for (const auto& line : lines) {
            std::smatch number;
            if (!std::regex_search(line, number, std::regex("line (\\d+) (x*)$"))) continue;  // "Log started."
            const int n = std::stoi(number[1]);
            EXPECT_EQ(number[2].length(), static_cast<std::size_t>(n % 37)) << line;  // whole, not split
            if (previous >= 0) {
                EXPECT_EQ(n, previous + 1) << line;
            }
            previous = n;
        }
        EXPECT_EQ(previous, 499);
    }
}

TEST_F(LoggerTest, SynchronousModeWritesBeforeReturning) {
    auto logger = NewLogger(Dir(), "app", {.SynchronousMode = true, .UnifiedLogFile = true});
    logger->Info("right away");
    EXPECT_NE(ReadFile(dir_ / "app.log").find(": right away\n"), std::string::npos);
}

// The log folder removed under a running agent: once an interval the logger notices, makes folder and file
// again and says so, and later lines land there.
TEST_F(LoggerTest, ALogFolderRemovedWhileRunningIsMadeAgain) {
    auto logger = NewLogger(Dir() + "/logs", "app", {.SynchronousMode = true, .UnifiedLogFile = true});
    logger->Info("before");
    std::error_code error;
    fs::remove_all(dir_ / "logs", error);
    if (fs::exists(dir_ / "logs")) GTEST_SKIP() << "the folder of an open file cannot be removed here";
    logger->Info("into the removed file");
    logger->ReopenRemovedFiles();
    logger->Info("after");
    const std::string log = ReadFile(dir_ / "logs" / "app.log");
    EXPECT_NE(log.find("was removed while the agent ran; it was created again"), std::string::npos) << log;
    EXPECT_NE(log.find(": after\n"), std::string::npos) << log;
    logger->ReopenRemovedFiles();  // nothing removed: nothing said
    EXPECT_EQ(ReadFile(dir_ / "logs" / "app.log"), log);
}

// A link planted where the log file goes is not followed: the file it points at stays untouched.
TEST_F(LoggerTest, ALinkInPlaceOfTheLogFileIsNotFollowed) {
#ifdef _WIN32
    GTEST_SKIP() << "links on Windows need a privilege these tests do not assume";
#endif
    std::ofstream(dir_ / "victim") << "untouched\n";
    std::error_code error;
    fs::create_symlink(dir_ / "victim", dir_ / "app.log", error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    {
        auto logger = NewLogger(Dir(), "app", {.SynchronousMode = true, .UnifiedLogFile = true});
        logger->Info("must not reach the victim");
    }
    EXPECT_EQ(ReadFile(dir_ / "victim"), "untouched\n");
}

// A log file someone else made for the agent to append to (another user's, or one others may write) is
// left as it is: the log goes to a file of the agent's own beside it, and a line says why.
TEST_F(LoggerTest, AnotherUsersLogFileIsLeftAloneAndTheLogGoesBeside) {
#ifdef _WIN32
    GTEST_SKIP() << "files take the folder's access list here; owners and modes are not checked";
#else
    struct Case {
        const char* name;
        bool otherOwner;
        fs::perms perms;
        const char* reason;
    } cases[] = {
        {"another user's", true,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
         "it belongs to user 65534 with mode 0644"},
        {"writable by others", false,
         fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec, "with mode 0666"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(dir_ / "app.log") << "theirs\n";
        fs::permissions(dir_ / "app.log", c.perms);
        if (c.otherOwner && ::chown((dir_ / "app.log").c_str(), 65534, 65534) != 0) {
            GTEST_SKIP() << "files cannot be given to another user here (not root)";
        }
        {
            auto logger = NewLogger(Dir(), "app", {.SynchronousMode = true, .UnifiedLogFile = true});
            logger->Info("the agent's own line");
        }
        EXPECT_EQ(ReadFile(dir_ / "app.log"), "theirs\n") << c.name;
        const std::string own = ReadFile(dir_ / "app.agent.log");
        EXPECT_NE(own.find("the agent's own line"), std::string::npos) << c.name;
        EXPECT_NE(own.find("the log is written to " + PathText(dir_ / "app.agent.log") + " instead"), std::string::npos)
            << own;
        EXPECT_NE(own.find(c.reason), std::string::npos) << own;
    }
#endif
}

}  // namespace
}  // namespace vorn

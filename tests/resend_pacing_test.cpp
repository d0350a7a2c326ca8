// When kept batches are sent again: the back-off after failures, a busy appliance's Retry-After, the
// capped drain of the backlog, all on a clock the test moves by hand.
#include "netflowlib/resend_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "netflowlib/batch.h"
#include "netflowlib/flow_delivery.h"
#include "netflowlib/gzip_writer.h"
#include "netflowlib/https_client.h"
#include "netflowlib/settings.h"
#include "netflowlib/stats-compressor.h"
#include "netflowlib/upload_poster.h"
#include "tests/support/manual_clock.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/error.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = ResendPacing::TimePoint;

constexpr TimePoint kStart{1000h};

TEST(ResendPacing, BackoffDoublesFromHalfAnIntervalUpToFiveIntervalsAndAnHourAtMost) {
    struct Case {
        seconds interval;
        unsigned failures;
        milliseconds limit;
    } cases[] = {
        {60s, 0, 30s},  {60s, 1, 60s},    {60s, 2, 120s}, {60s, 3, 240s},
        {60s, 4, 300s}, {60s, 40, 300s},  {1s, 1, 2s},    {1s, 0, 1s},  // a second at least
        {3600s, 1, 1h}, {900s, 2, 1800s}, {900s, 4, 1h},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResendPacing(c.interval, 1).BackoffLimit(c.failures), c.limit)
            << c.interval.count() << " s, " << c.failures << " failures";
    }
}

// Full jitter: the wait is drawn from all of [0, limit), not bunched near its end, and agents that start
// from different seeds wait differently.
TEST(ResendPacing, TheWaitAfterAFailureIsDrawnOverTheWholeBackoff) {
    milliseconds shortest = 1h, longest = 0ms;
    std::vector<TimePoint> firstWaits;
    for (std::uint64_t seed = 0; seed < 400; ++seed) {
        ResendPacing pacing(60s, seed);
        pacing.Failed(kStart);
        pacing.Failed(kStart);  // two in a row: up to 120 s
        const auto wait = std::chrono::duration_cast<milliseconds>(pacing.resendAt() - kStart);
        ASSERT_GE(wait, 0ms);
        ASSERT_LT(wait, 120s);
        shortest = std::min(shortest, wait);
        longest = std::max(longest, wait);
        EXPECT_FALSE(pacing.MayResend(kStart + wait - 1ms));
        EXPECT_TRUE(pacing.MayResend(kStart + wait));
        EXPECT_TRUE(pacing.MayPost(kStart));  // a failure alone never holds the interval's own batch
    }
    EXPECT_LT(shortest, 10s);
    EXPECT_GT(longest, 110s);
}

TEST(ResendPacing, RetryAfterHoldsEveryPostAndTheResendsWaitOnTopOfIt) {
    struct Case {
        seconds retryAfter;
        seconds held;
    } cases[] = {{120s, 120s}, {0s, 0s}, {7200s, 3600s}};  // at most an hour
    for (const auto& c : cases) {
        ResendPacing pacing(60s, 7);
        pacing.Busy(kStart, c.retryAfter);
        EXPECT_EQ(pacing.quietUntil(), kStart + c.held) << c.retryAfter.count();
        if (c.held > 0s) {
            EXPECT_FALSE(pacing.MayPost(kStart + c.held - 1ms));
        }
        EXPECT_TRUE(pacing.MayPost(kStart + c.held));
        EXPECT_GE(pacing.resendAt(), pacing.quietUntil());
        EXPECT_LT(pacing.resendAt(), pacing.quietUntil() + pacing.BackoffLimit(1));
    }
}

TEST(ResendPacing, AResendIsFollowedByTheNextOneAndAHalfToTwoAndAHalfIntervalsLater) {
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        ResendPacing pacing(60s, seed);
        pacing.Resent(kStart);
        EXPECT_GE(pacing.resendAt(), kStart + 90s);
        EXPECT_LT(pacing.resendAt(), kStart + 150s);
    }
}

TEST(ResendPacing, RetryAfterIsReadAsSecondsOrAsAnyOfTheThreeHttpDates) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    const std::chrono::system_clock::time_point date =
        std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s;
    const auto now = date - 30s;
    struct Case {
        std::string_view value;
        std::optional<seconds> wait;
    } cases[] = {
        {"120", 120s},
        {" 5 ", 5s},
        {"0", 0s},
        {"99999999999999999999", 36000s},  // no overflow; the caller caps it at an hour
        {"Sun, 06 Nov 1994 08:49:37 GMT", 30s},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 30s},
        {"Sun Nov  6 08:49:37 1994", 30s},
        {"Sun, 06 Nov 1994 08:48:37 GMT", 0s},  // already past
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
        {"-5", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.wait) << c.value;
}

// Answers from a script (200 once the script is empty) and keeps the records of every post.
class ScriptedPoster final : public UploadPoster {
public:
    Result<HttpsResponse> Post(const std::string& body, milliseconds /*timeout*/) override {
        std::string records;
        EXPECT_TRUE(GunzipAppend(body, records));
        posts.push_back(std::move(records));
        if (answers.empty()) return HttpsResponse{200, "ok", ""};
        auto answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
    std::deque<Result<HttpsResponse>> answers;
    std::vector<std::string> posts;  // the records of each post
};

class PacedDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("paced-delivery-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(dir_);
        logger_ = NewLogger(dir_.string(), "agent", {.SynchronousMode = true, .UnifiedLogFile = true});
        settings_.Hostname = "https://appliance";
        settings_.Interval = 60;
        delivery_ = std::make_unique<FlowDelivery>(*logger_, settings_, clock_, poster_, 42);
    }
    void TearDown() override {
        delivery_.reset();
        logger_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // One interval's batch: one record whose bytes all carry `mark`.
    static std::string Records(char mark) { return std::string(ServiceIpPort::kRecordSize, mark); }
    void Tick(char mark) {
        IntervalBatches interval;
        Batch batch{"", 1, 1};
        EXPECT_TRUE(gzipWrite(batch.body, Records(mark)));
        interval.batches.push_back(std::move(batch));
        const auto deadline = clock_.Now() + 48s;
        delivery_->SendInterval(interval, deadline, false);
        delivery_->SendKept(deadline);
        clock_.Advance(60s);
    }

    std::filesystem::path dir_;
    std::unique_ptr<VornLogger> logger_;
    Settings settings_;
    testing_support::ManualClock clock_;
    const TimePoint start_ = clock_.Now();
    ScriptedPoster poster_;
    std::unique_ptr<FlowDelivery> delivery_;
};

// Twelve intervals of outage: each interval's batch is still posted at its tick, and none of the kept
// ones in between; once the appliance answers, the backlog goes oldest first, ten batches to an upload,
// one upload at a time behind the interval's own batch.
TEST_F(PacedDelivery, AfterAnOutageTheBacklogDrainsInJoinedUploadsBehindTheCurrentInterval) {
    for (int i = 0; i < 12; ++i) poster_.answers.emplace_back(Fail("Post \"https://appliance\": Connection refused"));
    for (char mark = 'a'; mark < 'a' + 12; ++mark) Tick(mark);
    ASSERT_EQ(poster_.posts.size(), 12u);  // one post per tick, never a resend
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(poster_.posts[i], Records(static_cast<char>('a' + i)));
    EXPECT_EQ(delivery_->keeper().size(), 12u);

    for (char mark = 'A'; delivery_->keeper().size() != 0 && mark < 'Z'; ++mark) Tick(mark);
    std::string resent;
    std::size_t resends = 0, previous = 0;
    for (std::size_t i = 12; i < poster_.posts.size(); ++i) {
        if (poster_.posts[i].size() == ServiceIpPort::kRecordSize && poster_.posts[i][0] >= 'A' &&
            poster_.posts[i][0] <= 'Z') {
            continue;  // an interval's own batch
        }
        ++resends;
        EXPECT_GE(i - previous, 2u) << "two resends in one tick";
        previous = i;
        resent += poster_.posts[i];
    }
    EXPECT_EQ(resends, 2u);  // ten batches, then two
    std::string expected;
    for (char mark = 'a'; mark < 'a' + 12; ++mark) expected += Records(mark);
    EXPECT_EQ(resent, expected);
}

// 429 and 503 with Retry-After hold every post, the interval's own batch included, for the time asked;
// then the interval's batch goes first.
TEST_F(PacedDelivery, ABusyApplianceIsLeftAloneForTheTimeItAsks) {
    poster_.answers.emplace_back(HttpsResponse{503, "busy", "150"});
    Tick('a');  // 503, nothing for 150 s
    Tick('b');  // 60 s later: kept without a post
    Tick('c');  // 120 s: the same
    ASSERT_EQ(poster_.posts.size(), 1u);
    EXPECT_EQ(delivery_->keeper().size(), 3u);
    poster_.answers.emplace_back(HttpsResponse{429, "slow down", "Fri, 01 Jan 2100 00:00:00 GMT"});
    Tick('d');  // 180 s: posted, and the date is far off: an hour at most
    EXPECT_EQ(poster_.posts.size(), 2u);
    EXPECT_EQ(poster_.posts[1], Records('d'));
    EXPECT_EQ(delivery_->pacing().quietUntil(), start_ + 180s + 1h);
}

}  // namespace
}  // namespace vorn

// What the agent asks of the service manager's failure actions.
#include <gtest/gtest.h>

#include "capture-agent/service/installer.h"

namespace {

using namespace std::chrono_literals;

// A crash is restarted after a few seconds, twice, then every minute; a stop that reports an exit code (a
// fatal start-up error) is not, or a misconfigured service would restart forever.
TEST(ServiceRecoveryTest, CrashesAreRestartedAndStopsWithAnExitCodeAreNot) {
    const auto& plan = vorn::kRecoveryActions;
    EXPECT_FALSE(plan.onStopWithExitCode);
    EXPECT_EQ(plan.restartDelays[0], 5s);
    EXPECT_EQ(plan.restartDelays[1], 5s);
    EXPECT_EQ(plan.restartDelays[2], 1min);
    EXPECT_EQ(plan.resetPeriod, 24h);
}

}  // namespace

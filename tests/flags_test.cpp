#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>
#include "vornutility/error.h"

#include "capture-agent/flags.h"

namespace vorn {
namespace {

FlagSet Flags() {
    return FlagSet({{"service", false, "Control the system service."},
                    {"debug", true, "show debug info"},
                    {"logs-dir", false, "Directory to hold log files."}});
}

TEST(Flags, AcceptsEveryFormAndStopsAtTheFirstNonFlag) {
    struct Case {
        std::vector<std::string> args;
        std::string service;
        bool debug;
        std::string logs;
    } cases[] = {
        {{"-service", "start", "-debug"}, "start", true, ""},
        {{"--service=stop", "--debug=false"}, "stop", false, ""},
        {{"-debug=true", "-logs-dir", "-debug"}, "", true, "-debug"},  // a text flag takes the next argument
        {{"-debug=0", "-debug=T"}, "", true, ""},
        {{"-logs-dir=", "-service", ""}, "", false, ""},
        {{"run", "-debug"}, "", false, ""},
        {{"-debug", "--", "-service", "x"}, "", true, ""},
        {{"-", "-debug"}, "", false, ""},
    };
    for (const auto& c : cases) {
        FlagSet flags = Flags();
        ASSERT_TRUE(flags.Parse(c.args)) << c.args[0];
        EXPECT_EQ(flags.Text("service"), c.service) << c.args[0];
        EXPECT_EQ(flags.Bool("debug"), c.debug) << c.args[0];
        EXPECT_EQ(flags.Text("logs-dir"), c.logs) << c.args[0];
    }
}

TEST(Flags, ReportsHelpAndErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: a help request
    } cases[] = {
        {{"-h"}, ""},
        {{"--help"}, ""},
        {{"-nosuch"}, "flag provided but not defined: -nosuch"},
        {{"-service"}, "flag needs an argument: -service"},
        {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug"},
        {{"---debug"}, "bad flag syntax: ---debug"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        FlagSet flags = Flags();
        auto parsed = flags.Parse(c.args);
        ASSERT_FALSE(parsed) << c.args[0];
        if (c.error.empty()) {
            EXPECT_TRUE(std::holds_alternative<FlagSet::HelpRequested>(parsed.error())) << c.args[0];
        } else {
            ASSERT_TRUE(std::holds_alternative<Error>(parsed.error())) << c.args[0];
            EXPECT_EQ(std::get<Error>(parsed.error()).message, c.error);
        }
    }
}

TEST(Flags, UsageListsEveryFlagWithKindAndHelp) {
    std::string usage = Flags().Usage("agent");
    EXPECT_EQ(usage,
              "Usage of agent:\n"
              "  -debug  (boolean)\n        show debug info\n"
              "  -logs-dir <text>\n        Directory to hold log files.\n"
              "  -service <text>\n        Control the system service.\n");
}

}  // namespace
}  // namespace vorn

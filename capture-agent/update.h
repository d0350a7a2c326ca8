#pragma once
// Self-update: at start the agent asks the appliance for a newer build of itself; when one comes, it
// replaces its own executable and starts the new one with the same command line.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture-agent/pcap_settings.h"
#include "capture-agent/update_platform.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/error.h"

namespace vorn {

// The longest update answer read: no build of ours comes near it.
inline constexpr std::size_t kLargestUpdateBytes = 64 * 1024 * 1024;

// True when a new build was installed and started: the caller then ends this process with status 0.
// `version` is the running build's; `settingsArguments` are the flags that locate the settings file
// (-settings-dir, -settings-name), which the trial run of the new build is given too. Without
// `startNewBuild` (under the service manager) the new build is installed and left for the manager to
// start: true then means installed.
[[nodiscard]] bool checkForUpdate(const PcapSettings& settings, VornLogger& logger,
                                  const std::vector<std::string>& commandLine, const std::string& version,
                                  const std::vector<std::string>& settingsArguments = {}, bool startNewBuild = true);

// Whether `body` is an executable image of the kind given: the headers of the format, the machine, the
// word size (and for PE a console or GUI program), and every part the headers place within the body.
[[nodiscard]] Status CheckExecutableImage(std::string_view body, const ExecutableKind& kind);

// How long the trial run of a new build (`-version`) may take.
inline constexpr std::chrono::seconds kTrialRunLimit{15};

// The request text: {"type":"capture_agent","version":"...","platform":"..."}.
[[nodiscard]] std::string UpdateRequestText(const std::string& version);

// "payload=" and the text, form-encoded (letters, digits and - _ . ~ as they are, a blank as "+",
// every other byte as %XX).
std::string FormEncodePayload(const std::string& text);

// Swaps .NAME.new in for the executable at `executable`, keeping the old file as .NAME.old (see
// FinishUpdate). A failed rollback is reported in `rollbackError`.
struct ApplyResult {
    std::optional<Error> error;
    std::optional<Error> rollbackError;
};
[[nodiscard]] ApplyResult ApplyUpdate(const std::string& executable);

// After the swap: with the new build running, .NAME.old is removed (or hidden); when it could not be
// started, the swap is undone and the running build is the executable again.
void FinishUpdate(const std::string& executable, bool newBuildStarted, VornLogger& logger);

}  // namespace vorn

#pragma once
// Self-update: at start the agent asks the appliance for a newer build of itself; when one comes, it
// replaces its own executable and starts the new one with the same command line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture-agent/pcap_settings.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/error.h"

namespace vorn {

// True when a new build was installed and started: the caller then ends this process with status 0.
// `version` is the running build's.
[[nodiscard]] bool checkForUpdate(const PcapSettings& settings, VornLogger& logger,
                                  const std::vector<std::string>& commandLine, const std::string& version);

// The request text: {"type":"capture_agent","version":"...","platform":"..."}.
[[nodiscard]] std::string UpdateRequestText(const std::string& version);

// "payload=" and the text, form-encoded (letters, digits and - _ . ~ as they are, a blank as "+",
// every other byte as %XX).
std::string FormEncodePayload(const std::string& text);

// Replaces the executable at `executable` with `body`, keeping the old file as .NAME.old until the
// new one is in place. A failed rollback is reported in `rollbackError`.
struct ApplyResult {
    std::optional<Error> error;
    std::optional<Error> rollbackError;
};
[[nodiscard]] ApplyResult ApplyUpdate(const std::string& executable, std::string_view body);

}  // namespace vorn

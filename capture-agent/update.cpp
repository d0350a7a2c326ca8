#include "capture-agent/update.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture-agent/pcap_settings.h"
#include "capture-agent/update_platform.h"
#include "netflowlib/https_client.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/error.h"
#include "vornutility/platform.h"
#include "vornutility/text_format.h"

namespace vorn {
namespace {

// The kind of agent the appliance is asked about.
constexpr const char* kAgentType = "capture_agent";

}  // namespace

std::string UpdateRequestText(const std::string& version) {
    // Values go in unchanged, without escaping.
    return std::string("{\"type\":\"") + kAgentType + "\",\"version\":\"" + version + "\",\"platform\":\"" +
           UpdatePlatformText() + "\"}";
}

std::string FormEncodePayload(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "payload=";
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

ApplyResult ApplyUpdate(const std::string& executable, std::string_view body) {
    const std::filesystem::path path = Utf8Path(executable);
    const std::string directory = PathText(path.parent_path());
    const std::string name = PathText(path.filename());
    const std::string newFile = directory + "/." + name + ".new";
    const std::string oldFile = directory + "/." + name + ".old";

    if (auto written = WriteExecutable(newFile, body); !written) return {written.error(), std::nullopt};
    (void)RemoveFile(oldFile);  // a left-over from an earlier update; it may well not exist
    if (auto moved = RenameFile(executable, oldFile); !moved) return {moved.error(), std::nullopt};
    if (auto placed = RenameFile(newFile, executable); !placed) {
        if (auto restored = RenameFile(oldFile, executable); !restored) return {placed.error(), restored.error()};
        return {placed.error(), std::nullopt};
    }
    // A running executable cannot be removed on Windows: it stays behind, hidden.
    if (!RemoveFile(oldFile)) (void)HideFile(oldFile);
    return {};
}

bool checkForUpdate(const PcapSettings& settings, VornLogger& logger, const std::vector<std::string>& commandLine,
                    const std::string& version) {
    HttpsRequest request;
    request.url = settings.Varnex.Host + "/api/1.0/remote_agent_update/";
    const std::string body = FormEncodePayload(UpdateRequestText(version));
    logger.Info("Checking for available update");
    request.user = settings.Varnex.User;
    request.password = settings.Varnex.Password;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = body;
    request.timeout = std::chrono::seconds(60);

    // Only an https address is ever asked, so an update only comes over a verified TLS connection and the
    // credentials never travel in the clear.
    auto response = PostHttps(request);
    if (!response) {
        logger.Error("Failed when hitting the api");
        logger.Errorf("[Error]: %+v", response.error());
        return false;
    }
    if (response->status == 204) {
        logger.Info("No update available");
        return false;
    }
    if (response->status != 200) {
        logger.Error("Failed when hitting the api");
        logger.Errorf("[Error]: %+v",
                      Error{Sprintf("none (the appliance answered with HTTP status %d)", response->status)});
        return false;
    }
    if (response->body.size() < 2000) {
        logger.Errorf("Bad data in response body, update failed, response length: %+v", response->body.size());
        return false;
    }

    logger.Info("Update available, applying...");
    auto executable = RunningExecutablePath();
    ApplyResult applied =
        executable ? ApplyUpdate(*executable, response->body) : ApplyResult{executable.error(), std::nullopt};
    if (applied.error) {
        logger.Error("Applying update failed, continue without updating");
        logger.Errorf("Update error: %v", *applied.error);
        if (applied.rollbackError) {
            logger.Error("Rolling back failed, the file may be corrupt now");
            std::string line = Sprintf("Failed to rollback from bad update: %v\n", *applied.rollbackError);
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
        return false;
    }

    logger.Info("Starting child process with new update");
    const std::string program = commandLine.empty() ? *executable : commandLine.front();
    if (auto started = StartProcess(program, commandLine.empty() ? std::vector<std::string>{program} : commandLine);
        !started) {
        logger.Errorf("Cannot start the new build: %v", started.error());
    }
    logger.Info("Child process started with new update");
    return true;
}

}  // namespace vorn

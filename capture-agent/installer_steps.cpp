#include "capture-agent/installer_steps.h"

#include <algorithm>
#include <charconv>
#include <expected>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "capture-agent/service_platform.h"
#include "capture-agent/update.h"
#include "capture-agent/update_platform.h"
#include "vornutility/error.h"
#include "vornutility/platform.h"
#include "vornutility/text_format.h"

namespace vorn {
namespace {

// The collection interval of a first installation that gives none, in seconds.
constexpr long long kFirstInstallInterval = 60;

// The installer's properties as "name=value" arguments; an empty value is not given.
Result<std::map<std::string, std::string>> ParseProperties(const std::vector<std::string>& properties) {
    static const char* const kKnown[] = {"host", "user", "password", "interval", "device", "remove-data"};
    std::map<std::string, std::string> given;
    for (const auto& property : properties) {
        const auto equals = property.find('=');
        const std::string name = property.substr(0, equals);
        if (equals == std::string::npos || std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
            return Fail("unknown installer property: " + name);
        }
        if (equals + 1 < property.size()) given[name] = property.substr(equals + 1);
    }
    return given;
}

Status WriteReplacing(const std::filesystem::path& path, const std::string& text) {
    // A new file beside it takes its name at once: the settings file is never half written. It inherits the
    // folder's access list.
    std::filesystem::path temporary = path;
    temporary += ".new";
    std::error_code error;
    std::filesystem::remove(temporary, error);
    if (auto written = WriteNewFileDurably(temporary, text); !written) return written;
    std::filesystem::rename(temporary, path, error);
    if (error) return Fail("replace " + PathText(path) + ": " + error.message());
    return {};
}

}  // namespace

Status InstallerSetup(const std::string& settingsDir, const std::string& settingsPath,
                      const std::vector<std::string>& properties, std::vector<std::string>& warnings) {
    auto given = ParseProperties(properties);
    if (!given) return std::unexpected(given.error());
    const std::filesystem::path path = Utf8Path(settingsPath);
    std::error_code error;
    const bool existing = std::filesystem::exists(path, error);

    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    if (existing) {
        std::ifstream in(path, std::ios::binary);
        settings = nlohmann::ordered_json::parse(in, nullptr, false);
        if (settings.is_discarded() || !settings.is_object()) {
            return Fail("the settings file " + settingsPath + " is not a JSON object: it is left as it is");
        }
    } else {
        for (const char* required : {"host", "user", "password"}) {
            if (!given->contains(required)) {
                return Fail(
                    "a first installation needs the appliance address, user and password: give the HOST, USER and "
                    "PASSWORD properties");
            }
        }
    }
    struct Key {
        const char* property;
        const char* section;
        const char* key;
    };
    for (const char* section : {"varnex", "common", "pcap"}) {
        if (settings.contains(section) && !settings[section].is_object()) {
            return Fail(
                Sprintf("the \"%s\" section of %s is not an object: the file is left as it is", section, settingsPath));
        }
    }
    for (const Key& key : {Key{"host", "varnex", "host"}, Key{"user", "varnex", "user"},
                           Key{"password", "varnex", "password"}, Key{"device", "pcap", "device"}}) {
        if (auto value = given->find(key.property); value != given->end()) {
            settings[key.section][key.key] = value->second;
        }
    }
    if (auto interval = given->find("interval"); interval != given->end()) {
        long long seconds = 0;
        const auto& text = interval->second;
        auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (parsed != std::errc() || end != text.data() + text.size() || seconds <= 0) {
            return Fail("INTERVAL must be a positive whole number of seconds, not " + text);
        }
        settings["common"]["interval"] = seconds;
    } else if (!existing) {
        settings["common"]["interval"] = kFirstInstallInterval;  // the agent stops on a missing interval
    }

    const std::filesystem::path folder = Utf8Path(settingsDir);
    std::filesystem::create_directories(folder, error);
    if (error) return Fail("make " + settingsDir + ": " + error.message());
    if (auto restricted = RestrictToAdministrators(folder); !restricted) {
        warnings.push_back("the settings folder keeps its access list: " + restricted.error().message);
    }
    std::filesystem::create_directories(folder / "logs", error);
    if (error) warnings.push_back("make the logs folder: " + error.message());
    // Without a value given, an existing file stays byte for byte as it is.
    if (!existing || !given->empty()) {
        if (auto written = WriteReplacing(path, settings.dump(2) + "\n"); !written) return written;
    }
    if (auto executable = RunningExecutablePath(); executable) {
        if (auto quoted = QuoteServiceProgramPath(kAgentServiceName, *executable); !quoted) {
            warnings.push_back("the service's program path is not checked: " + quoted.error().message);
        }
    }
    if (auto recovery = SetRecoveryActions(kAgentServiceName); !recovery) {
        warnings.push_back("the service's failure actions are not set: " + recovery.error().message);
    }
    if (auto source = RegisterEventLogSource(kAgentServiceName); !source) {
        warnings.push_back("the event-log source is not registered: " + source.error().message);
    }
    return {};
}

Status InstallerCleanup(const std::string& executable, const std::string& settingsDir,
                        const std::vector<std::string>& properties, std::vector<std::string>& warnings) {
    auto given = ParseProperties(properties);
    if (!given) return std::unexpected(given.error());
    std::error_code error;
    const UpdateFiles left = FilesBeside(executable);  // what an update may have left
    for (const std::string& file : {left.newFile, left.oldFile}) {
        std::filesystem::remove(Utf8Path(file), error);
        if (error) warnings.push_back("remove " + file + ": " + error.message());
    }
    if (auto source = RemoveEventLogSourceNamed(kAgentServiceName); !source) {
        warnings.push_back("the event-log source is not removed: " + source.error().message);
    }
    if (auto remove = given->find("remove-data"); remove != given->end() && remove->second == "1") {
        std::filesystem::remove_all(Utf8Path(settingsDir), error);
        if (error) return Fail("remove " + settingsDir + ": " + error.message());
    }
    return {};
}

}  // namespace vorn

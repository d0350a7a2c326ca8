#include "main.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "../netflowlib/analyzer.h"
#include "../netflowlib/connection-cache.h"
#include "../netflowlib/entry.h"
#include "../netflowlib/settings.h"
#include "../netflowlib/utilities.h"
#include "../vornlogger/VornLogger.h"
#include "../vornutility/IPParser.h"
#include "../vornutility/console_log.h"
#include "flags.h"
#include "pcap.h"
#include "pcap_settings.h"
#include "service.h"
#include "service_platform.h"
#include "update.h"

namespace vorn {
namespace {

// Process-wide values, each set once by start-up.
FlagSet flags({
    {"service", false, "Control the system service."},
    {"list-devices", true, "list all devices available for capture"},
    {"version", true, "print version"},
    {"debug", true, "show debug info"},
    {"logs-dir", false, "Directory to hold log files."},
    {"settings-dir", false, "Directory holding the PCAP settings file."},
    {"settings-name", false, "File name of the PCAP settings file."},
    {"install-win-service", true, "Install Packet Capture as windows service"},
    {"remove-win-service", true, "Remove Packet Capture windows service"},
});
std::vector<std::string> startCommandLine;  // the program as typed and every argument
PcapSettings pcapSettings;
std::shared_ptr<VornLogger> logger;
std::shared_ptr<SettingsContext> sc;
std::shared_ptr<AnalyzerContext> ac;
std::shared_ptr<ConnectionCache> cc;
std::shared_ptr<EntryQueue> entries;
std::shared_ptr<EntryContext> ec;

std::shared_ptr<PcapContext> pc;
std::shared_ptr<Service> service;

// The four capture port lists and four capture address lists, shared with the capture from here on.
std::shared_ptr<PortLists> portLists;
std::shared_ptr<IPLists> ipLists;

void PrintStdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void PrintStderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Steps 1 to 3: flags, then the settings document, before anything else runs.
void ParseFlagsAndLoadSettings(const std::vector<std::string>& commandLine) {
    const std::string program = commandLine.empty() ? "capture-agent" : commandLine.front();
    std::vector<std::string> arguments(commandLine.begin() + (commandLine.empty() ? 0 : 1), commandLine.end());
    if (auto parsed = flags.Parse(arguments); !parsed) {
        if (const auto* error = std::get_if<Error>(&parsed.error())) PrintStderr(error->message + "\n");
        PrintStderr(flags.Usage(program));
        EndProcess(2);
    }
    auto path = GetConfigurationPath(flags.Text("settings-dir"), flags.Text("settings-name"));
    if (!path) {
        ConsoleLogLine(Sprintf("Error calculating configuration path error: %+v - EXITING \n", path.error()));
        EndProcess(1);
    }
    auto loaded = LoadPcapSettings(*path);
    if (!loaded) {
        ConsoleLogLine(
            Sprintf("Error loading external settings from : %s: error: %+v - EXITING \n", *path, loaded.error()));
        EndProcess(1);
    }
    pcapSettings = std::move(*loaded);
    PrintStdout(Sprintf("PCAP Settings file loaded from: %s\n", *path));
}

std::vector<std::string> ServiceArguments() {
    std::vector<std::string> args;
    for (const char* name : {"settings-dir", "settings-name", "logs-dir"}) {
        if (!flags.Text(name).empty()) {
            args.push_back(std::string("-") + name);
            args.push_back(flags.Text(name));
        }
    }
    return args;
}

[[noreturn]] void FatalError(const std::string& message) {
    logger->Error(message);
    EndProcess(1);
}

// Step 18: the capture port lists; a list that does not expand ends the process.
void BuildPortLists() {
    struct Row {
        const std::string& setting;
        int slot;
        const char* errorMessage;
        const char* filterMessage;
    };
    const auto& p = pcapSettings.Pcap;
    const Row rows[] = {
        {p.IncludeSourceTCPPorts, 0, "Error processing source TCP ports list: %s, error: %+v",
         "Filter source TCP ports: %+v"},
        {p.IncludeDestTCPPorts, 1, "Error processing destination TCP ports list: %s, error: %+v",
         "Filter destination TCP Ports: %+v"},
        {p.IncludeSourceUDPPorts, 2, "Error processing source UDP ports list: %s, error: %+v",
         "Filter source UDP ports: %+v"},
        {p.IncludeDestUDPPorts, 3, "Error processing destination UDP ports list: %s, error: %+v",
         "Filter destination UDP Ports: %+v"},
    };
    portLists = std::make_shared<PortLists>();
    for (auto& list : *portLists) list = std::make_shared<NumberList>();
    for (const auto& row : rows) {
        if (row.setting.empty()) continue;
        auto expanded = ExpandNumberList(row.setting);
        *(*portLists)[row.slot] = std::move(expanded.list);
        if (expanded.error) {
            logger->Errorf(row.errorMessage, row.setting, *expanded.error);
            EndProcess(1);
        }
        logger->Infof(row.filterMessage, std::shared_ptr<const NumberList>((*portLists)[row.slot]));
    }
}

// Step 19: the capture address lists; text that does not parse leaves its slot empty.
void BuildAddressLists() {
    struct Row {
        const std::string& setting;
        int slot;
        const char* filterMessage;
    };
    const auto& p = pcapSettings.Pcap;
    const Row rows[] = {
        {p.IncludeSourceTCPIPs, 0, "Filter source TCP IPs: %+v"},
        {p.IncludeDestTCPIPs, 2, "Filter destination TCP IPs: %+v"},
        {p.IncludeSourceUDPIPs, 1, "Filter source UDP IPs: %+v"},
        {p.IncludeDestUDPIPs, 3, "Filter destination UDP IPs: %+v"},
    };
    ipLists = std::make_shared<IPLists>();
    for (auto& list : *ipLists) list = std::make_shared<AddressList>();
    for (const auto& row : rows) {
        if (row.setting.empty()) continue;
        *(*ipLists)[row.slot] = ParseIPRange(row.setting);
        logger->Infof(row.filterMessage, std::shared_ptr<const AddressList>((*ipLists)[row.slot]));
    }
}

int NormalRun() {
    logger = NewLogger(flags.Text("logs-dir").empty() ? "." : flags.Text("logs-dir"), "capture-agent",
                       Options{.DebugMode = flags.Bool("debug"), .SynchronousMode = false, .UnifiedLogFile = true});
    // A new build, once installed and started, carries on in its own process.
    if (checkForUpdate(pcapSettings, *logger, startCommandLine)) return 0;
    logger->Infof("Starting packet capture. Internal version: %s", version);
    sc = InitSettings(logger, true);
    pcapSettings.MapPCAPSettings(flags.Bool("debug"), *sc, *logger);

    const Settings& settings = *sc->Settings;
    if (settings.Username.empty() || settings.Password.empty() || settings.Hostname.empty()) {
        FatalError("Please set Varnex app host, username and password");
    }
    // The collection interval drives the connection cache's ticker, which needs a positive period.
    if (settings.Interval <= 0) {
        FatalError(
            Sprintf("Please set \"interval\" in the \"common\" section to a positive number of seconds (it is %d)",
                    settings.Interval));
    }

    ac = InitAnalyzer(logger, sc->Settings);
    cc = InitConnectionCache(logger, sc->Settings, ac);  // its ticker thread starts here
    entries = std::make_shared<EntryQueue>(100000);
    ec = InitEntryContext(logger, entries, sc->Settings, cc);

    BuildPortLists();
    BuildAddressLists();

    const PcapParams& p = pcapSettings.Pcap;
    pc = InitPcap(logger, sc->Settings, p.Device, p.PromiscuousMode, p.SniffTimeout, p.SnapLength, p.LogDecodeErrors,
                  portLists, ipLists, entries);

    service = std::make_shared<Service>(logger, ec, pc);

    const std::string& action = flags.Text("service");
    if (!action.empty()) {
        static const std::vector<std::string> kActions = {"start", "stop", "restart", "install", "uninstall"};
        Status status = std::find(kActions.begin(), kActions.end(), action) == kActions.end()
                            ? Failf("Unknown action %s", action)
                            : ControlServiceAction(action, "VornNetflow", "VornNetflow", "Varnex NetFlow Collector");
        if (!status) {
            ConsoleLogLine(Sprintf("Valid actions: %q\n", TextArg::TextList(kActions)));
            ConsoleLogLine(Sprintf("Failed to %s %v: %v", action, "VornNetflow", status.error()));
            EndProcess(1);
        }
        return 0;
    }
    if (auto status = RunService(*service, "VornNetflow"); !status) logger->Error(status.error());
    return 0;
}

}  // namespace

int RunAgent(const std::vector<std::string>& commandLine) {
    PrepareInterruptHandling();
    startCommandLine = commandLine;
    ParseFlagsAndLoadSettings(commandLine);

    PrintStdout(Sprintf("Varnex packet capture version: %s\n", version));
    if (flags.Bool("version")) return 0;

    if (flags.Bool("list-devices")) {
        auto listing = DeviceListing();
        if (!listing) {
            ConsoleLogLine(listing.error().message);
            EndProcess(1);
        }
        PrintStdout(*listing);
        return 0;
    }
    if (flags.Bool("install-win-service")) {
        if (auto status = installService("VornPcap", "Varnex Packet Capture", ServiceArguments()); !status) {
            ConsoleLogLine(Sprintf("Error installing Vorn Packet Capture service err: %+v", status.error()));
        } else {
            ConsoleLogLine("Varnex Packet Capture service installed.");
        }
        return 0;
    }
    if (flags.Bool("remove-win-service")) {
        if (auto status = removeService("VornPcap"); !status) {
            ConsoleLogLine(Sprintf("Error removing Vorn Packet Capture service err: %+v", status.error()));
        } else {
            ConsoleLogLine("Varnex Packet Capture service has been removed.");
        }
        return 0;
    }
    return NormalRun();
}

void EndProcess(int status) {
    if (logger) logger->Drain();
    std::fflush(stdout);
    std::fflush(stderr);
    // The pipeline's threads run until the process ends; nothing is torn down.
    std::_Exit(status);
}

}  // namespace vorn

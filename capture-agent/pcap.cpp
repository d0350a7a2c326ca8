#include "capture-agent/pcap.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture-agent/packet_decoder.h"
#include "capture-agent/pcap_library.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/entry_types.h"
#include "netflowlib/interfaces.h"
#include "netflowlib/machine_int.h"
#include "netflowlib/settings.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/error.h"
#include "vornutility/ip_address.h"
#include "vornutility/platform.h"
#include "vornutility/text_format.h"

namespace vorn {

PcapHandle& PcapHandle::operator=(PcapHandle&& other) noexcept {
    if (this != &other) {
        reset();
        library_ = other.library_;
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

void PcapHandle::reset() {
    if (handle_ != nullptr) library_->close(handle_);
    handle_ = nullptr;
}

PacketSource::PacketSource(const PcapHandle& handle, VornLogger* logger, std::string label)
    : library_(handle.library()),
      handle_(handle.get()),
      linkType_(library_->datalink(handle_)),
      logger_(logger),
      label_(std::move(label)) {
    reader_ = std::thread([this] { readerLoop(); });
}

namespace {

// True when a read time-out comes back within a millisecond of the one before, as when a device (or a test
// double) does not wait at all: the reader then pauses rather than spin.
bool TimedOutTooSoon(std::chrono::steady_clock::time_point& last) {
    auto now = std::chrono::steady_clock::now();
    bool tooSoon = now - last < std::chrono::milliseconds(1);
    last = now;
    return tooSoon;
}

}  // namespace

void PacketSource::readerLoop() {
    NameThisThread("ca-reader");
    using namespace std::chrono_literals;
    // Waits while the queue is full, unless the source is being stopped (then nobody reads it).
    auto put = [&](const DecodedPacket& packet) { return queue_.Push(packet, [&] { return stopping_.load(); }); };
    std::chrono::steady_clock::time_point lastTimeout{};
    std::chrono::steady_clock::time_point firstError{};
    int errorsInRow = 0;
    auto readsWork = [&] {
        if (errorsInRow > 1 && logger_ != nullptr) {
            logger_->Infof("Reads on device %s work again after %d failed reads", label_, errorsInRow);
        }
        errorsInRow = 0;
    };
    while (!stopping_) {
        const std::uint8_t* data = nullptr;
        std::uint32_t captured = 0;
        int result = library_->next_ex(handle_, &data, &captured);
        if (result == kPcapPacket) {
            if (errorsInRow != 0) readsWork();
            if (!put(DecodePacket(linkType_, data, captured))) break;
        } else if (result == kPcapEnd) {
            break;  // end of a file, or the handle is being closed
        } else if (result == kPcapTimeout && !TimedOutTooSoon(lastTimeout)) {
            // The read waited its time-out: read again at once, so an idle reader wakes once per time-out.
            if (errorsInRow != 0) readsWork();
        } else {
            if (stopping_) break;
            if (result == kPcapError) {
                readError(errorsInRow, firstError);
                if (failed_.load(std::memory_order_relaxed)) break;
            }
            // A read error, or time-outs that come back without waiting: try again shortly.
            std::this_thread::sleep_for(5ms);
        }
    }
    readerDone_.store(true, std::memory_order_release);  // after the last packet it queued
    queue_.WakeAll();
}

void PacketSource::readError(int& errorsInRow, std::chrono::steady_clock::time_point& firstError) {
    const auto now = std::chrono::steady_clock::now();
    if (errorsInRow++ == 0) {
        firstError = now;
        const std::string text = library_->geterr(handle_);
        if (logger_ != nullptr) logger_->Errorf("Read error on device %s: %s", label_, text);
        // libpcap's words for a device that was removed: no read on this handle will work again.
        if (text.find("disappeared") != std::string::npos) failed_.store(true, std::memory_order_release);
        return;
    }
    // Reads that keep failing for seconds do not recover on this handle (a device deleted and made again
    // under the same name has a new index): the source ends so that the device is opened again.
    if (now - firstError >= kFailingReadsEnd) {
        if (logger_ != nullptr) {
            logger_->Errorf("Reads on device %s failed %d times in a row for %d s: %s", label_, errorsInRow,
                            static_cast<int>(kFailingReadsEnd.count()), library_->geterr(handle_));
        }
        failed_.store(true, std::memory_order_release);
    }
}

bool PacketSource::Next(DecodedPacket& packet) {
    // The reader is done only after its last packet is queued, so an empty queue then is the end.
    return queue_.PopBatch(&packet, 1, [&] { return readerDone_.load(std::memory_order_acquire); }) == 1;
}

void PacketSource::Stop() {
    if (!reader_.joinable()) return;
    stopping_ = true;
    library_->breakloop(handle_);  // wakes a read that is waiting for frames
    queue_.WakeAll();              // and a reader waiting for room
    reader_.join();
}

CaptureCounts& CaptureCounts::operator+=(const CaptureCounts& other) {
    received += other.received;
    kernelDrops += other.kernelDrops;
    interfaceDrops += other.interfaceDrops;
    decodeErrors += other.decodeErrors;
    return *this;
}

CaptureCounts CaptureCounts::operator-(const CaptureCounts& other) const {
    return {received - other.received, kernelDrops - other.kernelDrops, interfaceDrops - other.interfaceDrops,
            decodeErrors - other.decodeErrors};
}

int ReadTimeoutMilliseconds(MachineInt sniffTimeout) {
    std::int64_t value = sniffTimeout;  // widened first in the 32-bit build
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    if (magnitude != 0 && magnitude < 1000000) magnitude = 1000000;
    std::uint64_t ms = magnitude / 1000000;
    return ms > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

Sniffer::Sniffer(std::shared_ptr<VornLogger> logger, SnifferConfig config,
                 std::shared_ptr<const CaptureFilters> filters, std::shared_ptr<const Settings> settings,
                 std::shared_ptr<EntryQueue> entries, PcapLibrary* library)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      filters_(std::move(filters)),
      settings_(std::move(settings)),
      entries_(std::move(entries)),
      library_(library) {}

Sniffer::~Sniffer() { Shutdown(); }

void Sniffer::Start() {
    thread_ = std::thread([this] { run(); });
}

void Sniffer::stopSniffer() {
    logger_->Infof("Stopping packet capture sniffer for device: %s-%s", config_.ip, config_.device);
    stopChan_.Put(true);  // never waits: a sniffer gets at most one stop signal
    {
        std::lock_guard lock(waitMutex_);
        stopPending_ = true;
    }
    waitWake_.notify_all();
}

void Sniffer::Shutdown() {
    shuttingDown_ = true;
    {
        std::lock_guard lock(waitMutex_);  // a sniffer waiting to open the device again sees it
    }
    waitWake_.notify_all();
    entries_->WakeAll();  // a sniffer waiting for room in the entries queue
    {
        std::lock_guard lock(handleMutex_);
        if (handle_) handle_.library()->breakloop(handle_.get());  // the reader's wait ends; so does the source
    }
    if (thread_.joinable()) thread_.join();
}

void Sniffer::run() {
    NameThisThread("ca-sniffer");
    PanicHandler(*logger_, [&] { sniff(); });
    reportSuppressedDecodeErrors();
    std::lock_guard lock(endMutex_);
    ended_ = true;
    endChanged_.notify_all();
}

bool Sniffer::WaitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(endMutex_);
    return endChanged_.wait_for(lock, timeout, [&] { return ended_; });
}

bool Sniffer::Ended() {
    std::lock_guard lock(endMutex_);
    return ended_;
}

void Sniffer::sniff() {
    // The device is opened, and opened again whenever it fails, until a stop: a device that is missing or
    // down (at start or later, for example an adapter made again under the same name) is retried with a
    // back-off of 1 s doubling up to kLongestBackOff, in this thread, so the entries queue keeps one producer.
    using std::chrono::steady_clock;
    std::chrono::milliseconds backOff = std::chrono::seconds(1);
    int failedOpens = 0;
    bool reopening = false;  // the device failed while captured
    steady_clock::time_point lastRetryLine{};
    while (!shuttingDown_) {
        std::optional<Result<PcapHandle>> opened;
        PanicHandler(*logger_, [&] { opened = openPcap(config_.device); });
        if (!opened) return;  // an unexpected failure, already logged by the guard
        if (!*opened) {
            const auto now = steady_clock::now();
            if (++failedOpens == 1) {
                logger_->Errorf("Cannot capture device: %s-%s, error: %+v", config_.ip, config_.device,
                                opened->error());
                lastRetryLine = now;
            } else if (now - lastRetryLine >= std::chrono::minutes(1)) {
                logger_->Infof("Still cannot capture device %s-%s after %d attempts, error: %+v; trying again",
                               config_.ip, config_.device, failedOpens, opened->error());
                lastRetryLine = now;
            }
            if (stopDuring(backOff)) break;
            backOff = std::min<std::chrono::milliseconds>(backOff * 2, kLongestBackOff);
            continue;
        }
        if (failedOpens != 0 || reopening) {
            logger_->Infof("Capture device %s-%s is open again (%d failed attempts)", config_.ip, config_.device,
                           failedOpens);
        }
        failedOpens = 0;
        reopening = false;
        backOff = std::chrono::seconds(1);
        {
            std::lock_guard lock(handleMutex_);
            handle_ = std::move(**opened);
            pcapSeen_ = {};  // a new handle counts from 0
            source_ = getPacketSource();
        }
        if (shuttingDown_) {
            closePcap();
            return;
        }
        const bool stopped = capture();
        if (stopped || !source_->Failed() || shuttingDown_) {  // a stop, or the end of the data
            logger_->Infof("Sniffer for: %s-%s exiting.", config_.ip, config_.device);
            closePcap();
            return;
        }
        closePcap();
        logger_->Errorf("Capture device %s-%s failed; opening it again", config_.ip, config_.device);
        reopening = true;
        if (stopDuring(backOff)) break;
    }
    logger_->Infof("Sniffer for: %s-%s exiting.", config_.ip, config_.device);
}

bool Sniffer::capture() {
    DecodedPacket packet;
    while (source_->Next(packet) && !shuttingDown_) {
        if (stopChan_.TryTake()) {
            logger_->Infof("sniffer for %s-%s received stop signal", config_.ip, config_.device);
            return true;  // the packet just taken is dropped
        }
        handlePacket(packet);
    }
    return false;
}

bool Sniffer::stopDuring(std::chrono::milliseconds delay) {
    std::unique_lock lock(waitMutex_);
    waitWake_.wait_for(lock, delay, [&] { return shuttingDown_.load() || stopPending_; });
    if (shuttingDown_) return true;
    if (!stopPending_) return false;
    (void)stopChan_.TryTake();
    logger_->Infof("sniffer for %s-%s received stop signal", config_.ip, config_.device);
    return true;
}

Result<PcapHandle> Sniffer::openPcap(const std::string& device) {
    PcapLibrary* chosen = library_;
    if (chosen == nullptr) {
        auto library = Pcap();
        if (!library) return std::unexpected(library.error());
        chosen = *library;
    }
    PcapLibrary& pcap = *chosen;
    std::string error;
    PcapHandle handle(&pcap, pcap.create(device.c_str(), error));  // closed on every way out until returned
    if (!handle) return Fail(error);
    // A read time-out of 0 would let libpcap hold frames until a whole buffer block fills (on a quiet host,
    // for good): immediate mode hands each frame over as it comes instead.
    if (const int timeout = ReadTimeoutMilliseconds(config_.sniffTimeout); timeout == 0) {
        if (int status = pcap.set_immediate_mode(handle.get(), 1); status != 0) return Fail(pcap.statustostr(status));
    } else if (int status = pcap.set_timeout(handle.get(), timeout); status != 0) {
        return Fail(pcap.statustostr(status));
    }
    if (config_.bufferSize > 0) {
        const auto bytes = static_cast<std::int64_t>(config_.bufferSize);
        if (int status = pcap.set_buffer_size(handle.get(), bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
            status != 0) {
            return Fail(pcap.statustostr(status));
        }
    }
    if (int status = pcap.set_promisc(handle.get(), config_.promiscuousMode ? 1 : 0); status != 0) {
        return Fail(pcap.statustostr(status));
    }
    auto snapLen = static_cast<std::int64_t>(config_.snapLen);
    int snap = snapLen > INT_MAX ? INT_MAX : snapLen < INT_MIN ? INT_MIN : static_cast<int>(snapLen);
    if (int status = pcap.set_snaplen(handle.get(), snap); status != 0) return Fail(pcap.statustostr(status));
    (void)pcap.set_tstamp_precision_nano(handle.get());  // a refusal is fine: capture times are not used
    switch (int status = pcap.activate(handle.get())) {
        case kPcapActivated: return handle;
        case kPcapWarning: return Failf("Warning: %v", pcap.geterr(handle.get()));
        case kPcapWarningPromiscNotSupported: return Fail("Cannot set as promisc");
        case kPcapErrorActivated: return Fail("Already Activated");
        case kPcapErrorNoSuchDevice: return Fail("No Such Device");
        case kPcapErrorPermissionDenied: return Fail("Permission Denied");
        case kPcapErrorInterfaceNotUp: return Fail("Interface Not Up");
        default: return Failf("unknown activated error: %d", status);
    }
}

void Sniffer::closePcap() {
    logger_->Infof("Closing PCAP handle for: %s-%s", config_.ip, config_.device);
    std::lock_guard lock(handleMutex_);
    source_.reset();  // the reader has returned from its last read before the handle goes
    takePcapCounters();
    handle_.reset();
}

void Sniffer::takePcapCounters() {
    PcapCounters now;
    if (!handle_ || handle_.library()->stats(handle_.get(), now) != 0) return;  // a file, or a device gone
    // This may run on the interval's thread while the reader waits in next_ex on the same handle: libpcap's
    // statistics ask the kernel (a socket option on Linux, the driver with Npcap) and keep their own
    // totals, apart from what a read touches.
    // Differences in 32 bits, so a counter that wrapped since the last look still adds what it counted.
    pcapCounts_.received += static_cast<std::uint32_t>(now.received - pcapSeen_.received);
    pcapCounts_.kernelDrops += static_cast<std::uint32_t>(now.kernelDrops - pcapSeen_.kernelDrops);
    pcapCounts_.interfaceDrops += static_cast<std::uint32_t>(now.interfaceDrops - pcapSeen_.interfaceDrops);
    pcapSeen_ = now;
}

CaptureCounts Sniffer::Counts() {
    CaptureCounts counts;
    {
        std::lock_guard lock(handleMutex_);
        takePcapCounters();
        counts = pcapCounts_;
    }
    counts.decodeErrors = decodeErrors_.Get();
    return counts;
}

std::unique_ptr<PacketSource> Sniffer::getPacketSource() {
    return std::make_unique<PacketSource>(handle_, logger_.get(), config_.ip + "-" + config_.device);
}

namespace {

// Both lists empty: no filter of this kind. Otherwise either end may match; an empty list matches nothing.
template <typename List, typename Value>
bool PassesFilter(const List& sourceList, const List& destinationList, const Value& source, const Value& destination) {
    if (sourceList.empty() && destinationList.empty()) return true;
    return sourceList.Contains(source) || destinationList.Contains(destination);
}

}  // namespace

void Sniffer::logDecodeError(const char* error) {
    // At most kDecodeErrorLinesPerSecond lines a second, so a flood of malformed frames can neither fill
    // the disk nor slow the sniffer; what was left out is counted and told with the next error after the
    // second (or when the sniffer ends).
    const auto now = std::chrono::steady_clock::now();
    if (now - decodeErrorSecond_ >= std::chrono::seconds(1)) {
        reportSuppressedDecodeErrors();
        decodeErrorSecond_ = now;
        decodeErrorsLogged_ = 0;
    }
    if (decodeErrorsLogged_ < kDecodeErrorLinesPerSecond) {
        ++decodeErrorsLogged_;
        logger_->Errorf("Error decoding packet. device: %s-%s, error: %+v", config_.ip, config_.device, Error{error});
    } else {
        ++decodeErrorsSuppressed_;
    }
}

void Sniffer::reportSuppressedDecodeErrors() {
    if (decodeErrorsSuppressed_ == 0) return;
    logger_->Errorf("%d more decode errors on device %s-%s were not logged (at most %d lines a second)",
                    decodeErrorsSuppressed_, config_.ip, config_.device, kDecodeErrorLinesPerSecond);
    decodeErrorsSuppressed_ = 0;
}

void Sniffer::handlePacket(const DecodedPacket& packet) {
    PanicHandler(*logger_, [&] {
        if (packet.error != nullptr) {
            decodeErrors_.Add(1);
            if (config_.logDecodeErrors) logDecodeError(packet.error);
            return;
        }
        std::uint8_t protocol = 0;
        std::uint16_t srcPort = 0, dstPort = 0;
        if (packet.has(DecodedPacket::kTCP)) {
            protocol = 6;
            srcPort = packet.tcpSrcPort;
            dstPort = packet.tcpDstPort;
        } else if (packet.has(DecodedPacket::kUDP)) {
            protocol = 17;
            srcPort = packet.udpSrcPort;
            dstPort = packet.udpDstPort;
        }
        if ((protocol != 6 && protocol != 17) || !packet.has(DecodedPacket::kIPv4)) return;

        const bool tcp = protocol == 6;
        if (tcp ? config_.ignoreTCP : config_.ignoreUDP) return;
        const ProtocolFilter& filter = tcp ? filters_->tcp : filters_->udp;
        const auto& s = packet.srcIP;
        const auto& d = packet.dstIP;
        const IPAddress source = IPAddress::V4(s[0], s[1], s[2], s[3]);
        const IPAddress destination = IPAddress::V4(d[0], d[1], d[2], d[3]);
        if (!PassesFilter(filter.sourcePorts, filter.destinationPorts, MachineInt{srcPort}, MachineInt{dstPort}))
            return;
        if (!PassesFilter(filter.sourceAddresses, filter.destinationAddresses, source, destination)) return;

        Entry entry;
        entry.SrcIP = source;
        entry.SrcPort = srcPort;
        entry.DstIP = destination;
        entry.DstPort = dstPort;
        entry.Timestamp =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        entry.Version = -1;
        entry.Protocol = protocol;
        if (!entries_->Put(entry, [&] { return shuttingDown_.load(); })) return;

        if (settings_->Debug) {
            logger_->Debugf("PCAP Packet --> device: %s-%s, pn: %s, p: %d sip: %s sp: %d, dip: %s, dp: %d", config_.ip,
                            config_.device, IPProtocolName(packet.ipProtocol), protocol, AddressText(source), srcPort,
                            AddressText(destination), dstPort);
        }
    });
}

PcapContext::PcapContext(std::shared_ptr<VornLogger> logger, std::shared_ptr<const Settings> settings,
                         SnifferConfig config, std::shared_ptr<const CaptureFilters> filters,
                         std::shared_ptr<EntryQueue> entries, PcapLibrary* library)
    : logger_(std::move(logger)),
      settings_(std::move(settings)),
      config_(std::move(config)),
      filters_(std::move(filters)),
      entries_(std::move(entries)),
      library_(library) {}

PcapContext::~PcapContext() { Shutdown(); }

void PcapContext::Shutdown() {
    std::vector<std::shared_ptr<Sniffer>> all;
    {
        std::lock_guard lock(sniffersMutex_);
        all = sniffers_;
        all.insert(all.end(), stopped_.begin(), stopped_.end());
    }
    for (const auto& sniffer : all) sniffer->Shutdown();  // a joined sniffer still gives its counts
}

CaptureCounts PcapContext::Counts(std::string* label) {
    std::lock_guard lock(sniffersMutex_);
    CaptureCounts counts = joinedCounts_;
    for (const auto& sniffer : sniffers_) counts += sniffer->Counts();
    for (const auto& sniffer : stopped_) counts += sniffer->Counts();
    if (label != nullptr) *label = label_.empty() ? config_.device : label_;
    return counts;
}

std::shared_ptr<PcapContext> InitPcap(const std::shared_ptr<VornLogger>& logger,
                                      std::shared_ptr<const Settings> settings, SnifferConfig config,
                                      std::shared_ptr<const CaptureFilters> filters,
                                      std::shared_ptr<EntryQueue> entries) {
    logger->Info("Initializing Packet Capture ...");
    return std::make_shared<PcapContext>(logger, std::move(settings), std::move(config), std::move(filters),
                                         std::move(entries));
}

void PcapContext::StartPcap() {
    logger_->Info("Starting packet capture sniffers ...");
    stopPcap();
    auto sniffer = startSniffer(config_.device);
    std::lock_guard lock(sniffersMutex_);
    label_ = sniffer->config().ip + "-" + sniffer->config().device;
    sniffers_.push_back(std::move(sniffer));
}

void PcapContext::StopPcap() {
    logger_->Info("Stopping packet capture sniffers ...");
    stopPcap();
}

void PcapContext::stopPcap() {
    // Sniffers that have ended since an earlier stop are joined now, so the list only holds live ones.
    std::lock_guard lock(sniffersMutex_);
    std::erase_if(stopped_, [&](const std::shared_ptr<Sniffer>& sniffer) {
        if (!sniffer->Ended()) return false;
        sniffer->Shutdown();
        joinedCounts_ += sniffer->Counts();
        return true;
    });
    for (const auto& sniffer : sniffers_) {
        sniffer->stopSniffer();
        stopped_.push_back(sniffer);
    }
    sniffers_.clear();
}

std::shared_ptr<Sniffer> PcapContext::startSniffer(const std::string& device) {
    SnifferConfig config = config_;
    config.device = device;
    if (auto external = ExternalIP()) {
        config.ip = *external;
    } else {
        logger_->Errorf("Cannot get external ip: %+v", external.error());
    }
    auto sniffer = std::make_shared<Sniffer>(logger_, config, filters_, settings_, entries_, library_);
    logger_->Infof("Starting packet capture sniffer for device: %s-%s", config.ip, device);
    sniffer->Start();
    return sniffer;
}

Result<std::string> DeviceListing() {
    auto library = Pcap();
    if (!library) return std::unexpected(library.error());
    auto devices = (*library)->findalldevs();
    if (!devices) return std::unexpected(devices.error());
    std::string out = "\nDevices found:\n";
    for (const auto& device : *devices) {
        out += "\nName:  " + device.name + "\n";
        out += "Description:  " + device.description + "\n";
        out += "Devices addresses: \n";
        for (const auto& address : device.addresses) {
            out += "- IP address:  " + AddressText(address.address) + "\n";
            static constexpr char kHex[] = "0123456789abcdef";
            std::string mask;
            for (std::uint8_t byte : address.netmask.bytes()) {
                mask += kHex[byte >> 4];
                mask += kHex[byte & 15];
            }
            out += "- Subnet mask:  " + mask + "\n";
        }
    }
    out += "Complete\n";
    return out;
}

}  // namespace vorn

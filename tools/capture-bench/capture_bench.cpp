// capture-bench: figures for the capture pipeline.
//
//   capture-bench generate FILE PACKETS CONNECTIONS [SNAPLEN]
//       writes a deterministic pcap file: Ethernet, IPv4 TCP and UDP in both directions of CONNECTIONS
//       connections, some 802.1Q tags, and IPv6, ARP and fragment noise
//   capture-bench run FILE [--upload HOST --user U --password P] [--max-connections N] [--report ADDRESSES]
//       times a bare pcap_next_ex loop over FILE (the second of two passes), then runs FILE through the
//       production pipeline (packet source, decoder, handlePacket, entries queue, entry processor,
//       connection cache, analysis, record encoding, gzip, and the upload when asked) and prints
//       packets per second, connections, records, compressed bytes, peak memory, the pipeline's CPU
//       time and the pipeline/bare ratio.
//   capture-bench send ADDRESS SECONDS
//       sends small UDP datagrams to ADDRESS over 1000 ports as fast as it can (scripts/burst)
//   capture-bench stages FILE
//       times each stage alone on one thread over the first 2M packets of FILE: read and decode, the
//       packet handler, the entry processor with the connection cache.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture-agent/capture_filters.h"
#include "capture-agent/packet_decoder.h"
#include "capture-agent/packet_source.h"
#include "capture-agent/pcap_handle.h"
#include "capture-agent/pcap_library.h"
#include "capture-agent/sniffer.h"
#include "netflowlib/analyzer.h"
#include "netflowlib/connection-cache.h"
#include "netflowlib/connection_map.h"
#include "netflowlib/entry.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/entry_types.h"
#include "netflowlib/flow_delivery.h"
#include "netflowlib/gzip_writer.h"
#include "netflowlib/machine_int.h"
#include "netflowlib/settings.h"
#include "tests/support/generated_traffic.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/clock.h"
#include "vornutility/platform.h"
#include "vornutility/spsc_queue.h"

namespace {

using namespace vorn;
using Stopwatch = std::chrono::steady_clock;  // the benchmark's own timing

int Generate(const std::string& path, std::uint64_t packets, std::uint64_t connections, std::uint32_t snapLength) {
    if (!testing_support::WriteGeneratedTraffic(path, packets, connections, snapLength)) {
        std::perror(path.c_str());
        return 1;
    }
    std::printf("wrote %llu packets over %llu connections to %s\n", static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(connections), path.c_str());
    return 0;
}

long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// CPU seconds used by all threads of the process so far.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

PcapHandle OpenFile(const std::string& path) {
    auto library = Pcap();
    std::string error;
    PcapHandle handle(*library, (*library)->open_offline(path.c_str(), error));
    if (!handle) {
        std::fprintf(stderr, "capture-bench: %s\n", error.c_str());
        std::exit(1);
    }
    // libpcap reads a file with two small freads per frame. Once a process has threads, glibc locks
    // the FILE around every one of them, which the single-threaded bare loop would not pay and a live
    // capture (no stdio) never pays; only one thread reads each file, so both loops read it unlocked.
    __fsetlocking(pcap_file(reinterpret_cast<pcap_t*>(handle.get())), FSETLOCKING_BYCALLER);
    return handle;
}

// Each stage alone on one thread, over the same file: where the pipeline's time goes.
void PrintStages(const std::string& path) {
    auto logger = NewLogger("/tmp", "capture-bench-stages", {.UnifiedLogFile = true});
    Settings settings;
    settings.Interval = 60;
    CaptureFilters filters;

    // Read and decode, as the packet source's reader does.
    // The vectors are written once before timing, so that page faults are not counted.
    std::vector<DecodedPacket> packets(2000000);
    std::size_t decoded = 0;
    auto start = Stopwatch::now();
    {
        PcapHandle handle = OpenFile(path);
        int linkType = handle.library()->datalink(handle.get());
        const std::uint8_t* data = nullptr;
        std::uint32_t captured = 0;
        while (decoded < packets.size() && handle.library()->next_ex(handle.get(), &data, &captured) == kPcapPacket) {
            DecodePacket(linkType, data, captured, packets[decoded++]);  // in place, as the reader does
        }
    }
    double decodeSeconds = std::chrono::duration<double>(Stopwatch::now() - start).count();
    packets.resize(decoded);

    // The sniffer's packet handler into an entries queue that is emptied alongside.
    EntryQueue entries(EntryQueue::kCapacity);
    Sniffer sniffer(*logger, SystemClock(), SnifferConfig{"file", "bench"}, filters, settings, entries);
    std::vector<Entry> made(packets.size());
    std::size_t madeCount = 0;
    start = Stopwatch::now();
    for (std::size_t at = 0; at < packets.size(); at += Sniffer::kPacketBatch) {
        sniffer.handlePackets(packets.data() + at, std::min(Sniffer::kPacketBatch, packets.size() - at));
        while (entries.TryTake(made[madeCount])) ++madeCount;
    }
    double handleSeconds = std::chrono::duration<double>(Stopwatch::now() - start).count();
    made.resize(madeCount);

    // The entry processor over those entries, in batches as it takes them.
    ConnectionCache cache(
        settings, [](const ConnectionMap&) {}, std::chrono::hours(24), SystemClock());
    auto ec = InitEntryContext(*logger, entries, settings, cache);
    start = Stopwatch::now();
    for (std::size_t at = 0; at < made.size(); at += EntryQueue::kBatch) {
        ec->processEntries(made.data() + at, std::min<std::size_t>(EntryQueue::kBatch, made.size() - at));
    }
    double processSeconds = std::chrono::duration<double>(Stopwatch::now() - start).count();

    auto rate = [&](double seconds) { return static_cast<double>(packets.size()) / seconds / 1e6; };
    std::printf("stages alone, first %zu packets, one thread each:\n", packets.size());
    std::printf("  read + decode      %.2f M packets/s\n", rate(decodeSeconds));
    std::printf("  handlePacket       %.2f M packets/s (entries queued and taken)\n", rate(handleSeconds));
    std::printf("  entry processor    %.2f M packets/s (%zu connections)\n", rate(processSeconds),
                cache.nextCache().size());
    logger->Drain();
}

int Run(const std::string& path, const std::string& host, const std::string& user, const std::string& password,
        MachineInt maxConnections, const std::string& report) {
    // The bare read rate of libpcap over the same file, timed on the second pass: the first brings the
    // file into the page cache, where the pipeline will find it too.
    std::uint64_t bareCount = 0;
    double bareSeconds = 0;
    double bareCpu = 0;
    for (int pass = 0; pass < 2; ++pass) {
        bareCount = 0;
        auto bareStart = Stopwatch::now();
        const double bareCpuStart = CpuSeconds();
        PcapHandle handle = OpenFile(path);
        const std::uint8_t* data = nullptr;
        std::uint32_t captured = 0;
        while (handle.library()->next_ex(handle.get(), &data, &captured) == kPcapPacket) ++bareCount;
        bareSeconds = std::chrono::duration<double>(Stopwatch::now() - bareStart).count();
        bareCpu = CpuSeconds() - bareCpuStart;
    }

    const long baselineKb = PeakRssKb();
    auto logger = NewLogger("/tmp", "capture-bench", {.UnifiedLogFile = true});
    auto settingsContext = InitSettings(logger.get(), true);
    Settings& settings = *settingsContext->Settings;
    settings.Interval = 60;
    settings.Hostname = host;
    settings.Username = user;
    settings.Password = password;
    settings.OnlyStats = !host.empty();
    settings.MaxConnections = maxConnections;
    settings.SpoolDir.clear();  // a failed upload of a benchmark is not kept on disk
    if (!report.empty()) {
        // report.csv goes to the working directory: a scratch one here.
        settings.ReportAnyIP = report;
        std::filesystem::current_path(std::filesystem::temp_directory_path());
        std::filesystem::remove("report.csv");
        if (auto parsed = settingsContext->ParseIgnored(); !parsed) {
            std::fprintf(stderr, "capture-bench: %s\n", parsed.error().message.c_str());
            return 2;
        }
    }
    CaptureFilters filters;
    EntryQueue entries(EntryQueue::kCapacity);
    FlowDelivery delivery(*logger, settings, SystemClock());
    auto analyzer = InitAnalyzer(*logger, settings, delivery);
    // The ticker does not tick during the run; the analysis is run once at the end, as a tick would.
    ConnectionCache cache(
        settings, [](const ConnectionMap&) {}, std::chrono::hours(24), SystemClock());
    auto ec = InitEntryContext(*logger, entries, settings, cache);
    Sniffer sniffer(*logger, SystemClock(), SnifferConfig{"file", "bench"}, filters, settings, entries);

    auto start = Stopwatch::now();
    const double cpuAtStart = CpuSeconds();
    PcapHandle handle = OpenFile(path);
    NameThisThread("ca-entries");  // this thread is the entry processor from here on
    std::thread sniff([&] {
        NameThisThread("ca-sniffer");
        PacketSource source(handle, SystemClock());  // its reader thread decodes
        (void)sniffer.handleSource(source);
        Entry end;
        end.Version = -2;  // marks the end of the run for the consumer below
        entries.Put(end);
    });
    std::uint64_t accepted = 0;
    std::vector<Entry> batch(EntryQueue::kBatch);
    for (bool more = true; more;) {
        // As the entry processor does, in batches of what is waiting, up to the end mark.
        std::size_t n = entries.TakeBatch(batch.data(), batch.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (batch[i].Version == -2) {
                n = i;
                more = false;
            }
        }
        ec->processEntries(batch.data(), n);
        accepted += n;
    }
    sniff.join();
    double pipelineSeconds = std::chrono::duration<double>(Stopwatch::now() - start).count();
    double pipelineCpu = CpuSeconds() - cpuAtStart;

    ConnectionMap& full = cache.nextCache();
    std::size_t connections = full.size();
    auto analysisStart = Stopwatch::now();
    std::uint64_t records = 0;
    std::string compressed;
    if (host.empty()) {
        // What the analysis does, without the upload: records compressed a block at a time.
        GzipWriter gzip;
        (void)gzip.Open(compressed);
        std::string block;
        for (const auto& [key, summary] : full) {
            if (key.port1 == 0 || key.port2 == 0) continue;
            auto record = Summarise(key, summary, settings.Interval).ToBinary();
            block.append(reinterpret_cast<const char*>(record.data()), record.size());
            ++records;
            if (block.size() >= 1024 * ServiceIpPort::kRecordSize) {
                gzip.Write(block);
                block.clear();
            }
        }
        gzip.Write(block);
        (void)gzip.Close();
    } else {
        analyzer->AnalyzeData(full);
        for (const auto& [key, summary] : full) records += key.port1 != 0 && key.port2 != 0;
    }
    double analysisSeconds = std::chrono::duration<double>(Stopwatch::now() - analysisStart).count();
    const long peakKb = PeakRssKb();

    const std::uint64_t packets = bareCount;  // the pipeline reads the whole file too
    double pps = static_cast<double>(packets) / pipelineSeconds;
    double barePps = static_cast<double>(bareCount) / bareSeconds;
    std::printf("file                 %s\n", path.c_str());
    std::printf("packets              %llu (%llu entries)\n", static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(accepted));
    if (full.refusedPackets() != 0) {
        std::printf("connection ceiling   %zu: %llu packets of about %llu new connections refused\n", full.limit(),
                    static_cast<unsigned long long>(full.refusedPackets()),
                    static_cast<unsigned long long>(full.RefusedKeysEstimate()));
    }
    std::printf("bare pcap_next_ex    %.2f M packets/s\n", barePps / 1e6);
    std::printf("pipeline             %.2f M packets/s (%.2f s)\n", pps / 1e6, pipelineSeconds);
    std::printf("pipeline / bare      %.2f\n", pps / barePps);
    const double cpuPerPacket = pipelineCpu * 1e9 / static_cast<double>(packets);
    const double bareCpuPerPacket = bareCpu * 1e9 / static_cast<double>(bareCount);
    std::printf("pipeline CPU         %.2f s, %.0f ns per packet, %.2f of %u cores busy\n", pipelineCpu, cpuPerPacket,
                pipelineCpu / pipelineSeconds, std::thread::hardware_concurrency());
    std::printf("CPU per packet       %.2f times the bare read's %.0f ns\n", cpuPerPacket / bareCpuPerPacket,
                bareCpuPerPacket);
    std::printf("connections          %zu\n", connections);
    std::printf("records              %llu (%.1f MB), gzip %.1f MB, analysis %.2f s%s\n",
                static_cast<unsigned long long>(records),
                static_cast<double>(records * ServiceIpPort::kRecordSize) / 1e6,
                static_cast<double>(compressed.size()) / 1e6, analysisSeconds, host.empty() ? "" : " with upload");
    std::printf("peak memory          %.1f MB (%.0f bytes per connection over the %.1f MB before the run)\n",
                static_cast<double>(peakKb) / 1024,
                connections ? static_cast<double>(peakKb - baselineKb) * 1024 / static_cast<double>(connections) : 0.0,
                static_cast<double>(baselineKb) / 1024);
    logger->Drain();
    std::fflush(stdout);
    std::_Exit(0);  // the pipeline's threads end with the process, as in the agent
}

std::int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Three threads as in the agent: a reader that queues decoded packets, a sniffer that stamps each one
// with its handling time and queues the entry, and an entry processor that notes when it got it.
void PrintLatency(std::size_t packets, int gapMs) {
    SpscQueue<DecodedPacket> decoded(1000);
    EntryQueue entries(100000);
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        for (std::size_t i = 0; i < packets; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
            decoded.Push(DecodedPacket{});
        }
        readerDone = true;
        decoded.WakeAll();
    });
    std::thread sniffer([&] {
        DecodedPacket packet;
        while (decoded.PopBatch(&packet, 1, [&] { return readerDone.load(); }) == 1) {
            Entry entry;
            entry.Timestamp = NowNanos();
            entries.Put(entry);
        }
        entries.Close();
    });
    std::vector<double> micros;
    Entry batch[EntryQueue::kBatch];
    while (std::size_t n = entries.TakeBatch(batch, EntryQueue::kBatch)) {
        const std::int64_t now = NowNanos();
        for (std::size_t i = 0; i < n; ++i) micros.push_back(static_cast<double>(now - batch[i].Timestamp) / 1e3);
    }
    reader.join();
    sniffer.join();
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return;
    std::printf("handling to entry processor, %zu packets %d ms apart: median %.1f us, p99 %.1f us, max %.1f us\n",
                micros.size(), gapMs, micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back());
}

// Sends small UDP datagrams to ADDRESS as fast as this host can for SECONDS, over 1000 destination
// ports (1000 connections), in batches of 64 per system call; prints how many were sent.
int Send(const std::string& address, double seconds) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        std::perror("socket");
        return 1;
    }
    constexpr unsigned kBatch = 64;
    sockaddr_in targets[kBatch]{};
    char payload[16] = "capture-bench";
    iovec parts[kBatch];
    mmsghdr messages[kBatch]{};
    std::uint64_t sent = 0;
    const auto end = Stopwatch::now() + std::chrono::duration<double>(seconds);
    while (Stopwatch::now() < end) {
        for (unsigned i = 0; i < kBatch; ++i) {
            targets[i].sin_family = AF_INET;
            targets[i].sin_port = htons(static_cast<std::uint16_t>(20000 + (sent + i) % 1000));
            inet_pton(AF_INET, address.c_str(), &targets[i].sin_addr);
            parts[i] = {payload, sizeof payload};
            messages[i].msg_hdr.msg_name = &targets[i];
            messages[i].msg_hdr.msg_namelen = sizeof targets[i];
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = sendmmsg(sock, messages, kBatch, 0);
        if (n > 0) sent += static_cast<unsigned>(n);
    }
    close(sock);
    std::printf("sent %llu datagrams in %.1f s (%.2f M/s)\n", static_cast<unsigned long long>(sent), seconds,
                static_cast<double>(sent) / seconds / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args[0] == "generate") {
        return Generate(args[1], std::stoull(args[2]), std::stoull(args[3]),
                        args.size() > 4 ? static_cast<std::uint32_t>(std::stoul(args[4])) : 65535);
    }
    if (args.size() == 2 && args[0] == "stages") {
        PrintStages(args[1]);
        return 0;
    }
    if (args.size() == 3 && args[0] == "send") return Send(args[1], std::stod(args[2]));
    if (args.size() == 3 && args[0] == "latency") {
        PrintLatency(std::stoul(args[1]), std::stoi(args[2]));
        return 0;
    }
    if (args.size() >= 2 && args[0] == "run") {
        std::string host, user, password, report;
        MachineInt maxConnections = kDefaultMaxConnections;
        for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
            if (args[i] == "--max-connections") maxConnections = static_cast<MachineInt>(std::stoll(args[i + 1]));
            else if (args[i] == "--upload") host = args[i + 1];
            else if (args[i] == "--user") user = args[i + 1];
            else if (args[i] == "--password") password = args[i + 1];
            else if (args[i] == "--report") report = args[i + 1];
        }
        return Run(args[1], host, user, password, maxConnections, report);
    }
    std::fprintf(stderr,
                 "usage: capture-bench generate FILE PACKETS CONNECTIONS [SNAPLEN]\n"
                 "       capture-bench run FILE [--upload HOST --user U --password P] [--max-connections N]\n"
                 "                         [--report ADDRESSES]\n"
                 "       capture-bench stages FILE\n"
                 "       capture-bench latency PACKETS GAP_MS\n"
                 "       capture-bench send ADDRESS SECONDS\n");
    return 2;
}

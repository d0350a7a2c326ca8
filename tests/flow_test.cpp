// Entry decisions and keys, the per-connection summary against the timestamp-list algorithm, the cache's
// map switching, the report rows, and the record encoding.
#include <gtest/gtest.h>

#include <zlib.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "netflowlib/analyzer.h"
#include "netflowlib/entry.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

Entry MakeEntry(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport, std::uint8_t proto) {
    Entry e;
    if (*src) e.SrcIP = *ParseIP(src);
    e.SrcPort = sport;
    if (*dst) e.DstIP = *ParseIP(dst);
    e.DstPort = dport;
    e.Version = -1;
    e.Protocol = proto;
    return e;
}

TEST(ConnectionKey, OrdersEndpointsByTheirLow32Bits) {
    struct Case {
        Entry entry;
        std::string key;
    } cases[] = {
        {MakeEntry("10.0.0.5", 51000, "10.0.0.1", 80, 6), "6!10.0.0.1!80!10.0.0.5!51000"},
        {MakeEntry("10.0.0.1", 80, "10.0.0.5", 51000, 6), "6!10.0.0.1!80!10.0.0.5!51000"},
        {MakeEntry("127.0.0.1", 5000, "127.0.0.1", 53, 17), "17!127.0.0.1!53!127.0.0.1!5000"},
        {MakeEntry("127.0.0.1", 53, "127.0.0.1", 5000, 17), "17!127.0.0.1!5000!127.0.0.1!53"},
        {MakeEntry("fe80::2", 1000, "2001:db8::1", 443, 6), "6!2001:db8::1!443!fe80::2!1000"},
        {MakeEntry("::ffff:10.0.0.9", 1, "10.0.0.8", 2, 17), "17!10.0.0.8!2!10.0.0.9!1"},
    };
    for (const auto& c : cases) EXPECT_EQ(getKey(c.entry), c.key);
    // The binary key is the same for the same text key, both IPv4 forms included.
    EXPECT_EQ(MakeConnectionKey(MakeEntry("::ffff:10.0.0.1", 80, "10.0.0.5", 51000, 6)),
              MakeConnectionKey(MakeEntry("10.0.0.5", 51000, "10.0.0.1", 80, 6)));
}

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("entry-test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        previous_ = fs::current_path();
        fs::current_path(dir_);  // the report is written to the working directory
        logger_ = NewLogger(dir_.string(), "agent", {.SynchronousMode = true, .UnifiedLogFile = true});
        settings_ = std::make_shared<Settings>();
    }
    void TearDown() override {
        ec_.reset();  // closes the report, which Windows will not delete while open
        cc_.reset();
        logger_.reset();
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void Start() {
        auto sc = InitSettings(logger_, true);
        sc->Settings = settings_;
        ASSERT_TRUE(sc->ParseIgnored());
        cc_ = std::make_shared<ConnectionCache>(
            logger_, settings_, [this](const ConnectionMap& m) { analysed_.push_back(m); }, std::chrono::hours(1));
        ec_ = InitEntryContext(logger_, std::make_shared<EntryQueue>(10), settings_, cc_);
    }
    std::string Report() const {
        std::ifstream in(dir_ / "report.csv");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_, previous_;
    std::shared_ptr<VornLogger> logger_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<ConnectionCache> cc_;
    std::shared_ptr<EntryContext> ec_;
    std::vector<ConnectionMap> analysed_;
};

TEST_F(EntryTest, DecisionsReasonsAndReportRows) {
    settings_->IgnoreIPs = "10.9.9.9";
    settings_->IgnorePorts = "5353";
    settings_->ReportAnyIP = "10.0.0.5";
    settings_->ReportSrcIP = "10.1.1.1";
    settings_->ReportDstIP = "10.2.2.2";
    Start();
    struct Case {
        Entry entry;
        std::string reason;  // empty: accepted
        std::string row;     // the report row written, if any
    } cases[] = {
        {MakeEntry("10.0.0.5", 51000, "10.0.0.1", 80, 6), "", "10.0.0.5,51000,10.0.0.1,80,6,tcp\n"},
        {MakeEntry("10.0.0.1", 80, "10.0.0.5", 51000, 17), "", "10.0.0.1,80,10.0.0.5,51000,17,udp\n"},
        {MakeEntry("10.0.0.5", 1, "", 2, 6), "Missing source or destination IP address", ""},
        {MakeEntry("0.0.0.0", 1, "10.0.0.5", 2, 6), "Invalid source or destination IP address", ""},
        {MakeEntry("10.0.0.5", 1, "::ffff:255.255.255.255", 2, 6), "Invalid source or destination IP address", ""},
        {MakeEntry("::", 1, "10.0.0.7", 2, 6), "", ""},
        {MakeEntry("10.9.9.9", 5353, "10.0.0.5", 2, 1),
         "Source or destination IP is in the ignored IP list, Source or destination port is in ignored Port list, "
         "Protocol "
         "is not TCP or UDP",
         "10.9.9.9,5353,10.0.0.5,2,1,\n"},
        {MakeEntry("10.0.0.7", 5353, "10.0.0.8", 2, 17), "Source or destination port is in ignored Port list", ""},
        {MakeEntry("10.1.1.1", 1, "10.0.0.8", 2, 6), "", "10.1.1.1,1,10.0.0.8,2,6,tcp\n"},
        {MakeEntry("10.0.0.8", 1, "10.1.1.1", 2, 6), "", ""},  // a source-only address as destination
        {MakeEntry("10.0.0.8", 1, "10.2.2.2", 2, 6), "", "10.0.0.8,1,10.2.2.2,2,6,tcp\n"},
    };
    std::string rows;
    for (const auto& c : cases) {
        EntryVerdict verdict = ec_->isOK(c.entry);
        EXPECT_EQ(verdict.ok, c.reason.empty()) << c.reason;
        EXPECT_EQ(verdict.Reason(), c.reason);
        rows += c.row;
        EXPECT_EQ(Report(), rows) << c.reason;
    }
}

TEST_F(EntryTest, DefaultProtocolFillsMissingProtocolBeforeTheKey) {
    settings_->DefaultProtocol = "udp";
    Start();
    ec_->processEntry(MakeEntry("10.0.0.2", 53, "10.0.0.1", 4000, 0));
    settings_->DefaultProtocol = "tcp/udp";  // neither word: the entry stays protocol 0 and is dropped
    ec_->processEntry(MakeEntry("10.0.0.2", 53, "10.0.0.1", 4001, 0));
    const ConnectionMap& map = cc_->nextCache();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(KeyText(map.begin()->first), "17!10.0.0.1!4000!10.0.0.2!53");
    EXPECT_FALSE(fs::exists(dir_ / "report.csv"));  // no report list, no report file
}

TEST_F(EntryTest, LiveEntriesPrintAcceptedAndDroppedEntries) {
    settings_->Entries = true;
    settings_->IgnorePorts = "53";
    Start();
    Entry ok = MakeEntry("10.0.0.1", 1000, "10.0.0.2", 80, 6);
    ok.Timestamp = 42;
    Entry dropped = MakeEntry("10.0.0.1", 53, "10.0.0.2", 80, 17);
    ::testing::internal::CaptureStderr();
    ec_->processEntry(ok);
    ec_->processEntry(dropped);
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find(
                  " OK: {SrcIP:10.0.0.1 SrcPort:1000 DstIP:10.0.0.2 DstPort:80 Timestamp:42 Version:-1 Protocol:6}\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find(" NOK: Source or destination port is in ignored Port list, {SrcIP:10.0.0.1 SrcPort:53 "),
              std::string::npos)
        << printed;
}

// The timestamp-list algorithm as the summary is defined, kept as the reference for the running one.
const ConnectionKey kKey = MakeConnectionKey(MakeEntry("10.0.0.1", 1234, "10.0.0.2", 80, 6));

ServiceIpPort ReferenceSummary(const std::vector<std::int64_t>& stamps, std::uint32_t interval) {
    ServiceIpPort r;
    r.Ip1 = IPAddress::V6(kKey.ip1);
    r.Port1 = kKey.port1;
    r.Ip2 = IPAddress::V6(kKey.ip2);
    r.Port2 = kKey.port2;
    r.Protocol = kKey.protocol;
    r.CountSpan = static_cast<std::uint32_t>(stamps.size());
    r.FirstStat.seconds = stamps.front() / 1000000000;
    r.LastStat.seconds = stamps[r.CountSpan - 1] / 1000000000;
    if (r.CountSpan > 1) {
        r.LastTimeSpan = static_cast<std::uint32_t>((stamps[r.CountSpan - 1] - stamps[r.CountSpan - 2]) / 1000000);
        r.MinimumSpan = 65535;
        for (std::size_t i = 1; i < stamps.size(); ++i) {
            auto gap = static_cast<std::uint32_t>((stamps[i] - stamps[i - 1]) / 1000000);
            if (gap < r.MinimumSpan) r.MinimumSpan = gap;
            if (gap > r.MaximumSpan) r.MaximumSpan = gap;
            r.TotalSpan += gap;
            r.SqrTotalSpan += static_cast<std::uint32_t>(gap * gap);
        }
    }
    r.Interval = interval;
    return r;
}

ServiceIpPort Running(const std::vector<std::int64_t>& stamps, std::uint32_t interval) {
    ConnectionSummary summary;
    for (auto ts : stamps) summary.Add(ts);
    return Summarise(kKey, summary, interval);
}

TEST(Summary, EdgeCasesOfTheGapArithmetic) {
    const std::int64_t t0 = 1559374200000000000;
    const std::int64_t ms = 1000000;
    struct Case {
        std::vector<std::int64_t> stamps;
        std::uint32_t last, minimum, maximum, total;
        std::uint64_t squares;
    } cases[] = {
        {{t0}, 0, 0, 0, 0, 0},
        {{t0, t0 + 250 * ms}, 250, 250, 250, 250, 62500},
        {{t0, t0 + 100 * ms, t0 + 400 * ms}, 300, 100, 300, 400, 100000},
        {{t0, t0 + 70000 * ms}, 70000, 65535, 70000, 70000, 605032704},
        {{t0, t0 + 65535 * ms, t0 + 131070 * ms}, 65535, 65535, 65535, 131070, 2ull * 4294836225u},
        {{t0, t0 - 1 * ms}, 4294967295u, 65535, 4294967295u, 4294967295u, 1},
        {{t0, t0 + 999999, t0 + 1999998}, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ServiceIpPort r = Running(c.stamps, 60);
        EXPECT_EQ(r.CountSpan, c.stamps.size());
        EXPECT_EQ(r.LastTimeSpan, c.last);
        EXPECT_EQ(r.MinimumSpan, c.minimum);
        EXPECT_EQ(r.MaximumSpan, c.maximum);
        EXPECT_EQ(r.TotalSpan, c.total);
        EXPECT_EQ(r.SqrTotalSpan, c.squares);
        EXPECT_EQ(r.ToBinary(), ReferenceSummary(c.stamps, 60).ToBinary());
    }
}

TEST(Summary, RunningSummaryIsBitIdenticalToTheTimestampList) {
    std::mt19937_64 random(2024);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::int64_t> stamps;
        std::int64_t t = static_cast<std::int64_t>(random() % 2000000000000000000ull) - 100000000000;
        std::size_t count = 1 + static_cast<std::size_t>(random() % 40);
        for (std::size_t i = 0; i < count; ++i) {
            stamps.push_back(t);
            switch (random() % 5) {
                case 0: t += static_cast<std::int64_t>(random() % 1000000); break;               // under 1 ms
                case 1: t += static_cast<std::int64_t>(random() % 100000000000ull); break;       // up to 100 s
                case 2: t -= static_cast<std::int64_t>(random() % 5000000000ull); break;         // backwards
                case 3: t += static_cast<std::int64_t>(random() % 10000000000000000ull); break;  // huge gaps
                default: t += static_cast<std::int64_t>(random() % 70000000000ull); break;       // around 65535 ms
            }
        }
        ASSERT_EQ(Running(stamps, 30).ToBinary(), ReferenceSummary(stamps, 30).ToBinary()) << "round " << round;
    }
}

TEST(Record, WorkedExampleEncodesToItsBytesAndJson) {
    ConnectionSummary summary;
    for (std::int64_t ts : {1559374200000000000, 1559374200250000000, 1559374201500000000}) summary.Add(ts);
    ConnectionKey key = MakeConnectionKey(MakeEntry("10.0.0.2", 80, "10.0.0.1", 1234, 6));
    ServiceIpPort record = Summarise(key, summary, 60);
    const std::uint8_t expected[85] = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x0a, 0x00, 0x00, 0x01, 0xd2,
        0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x0a, 0x00, 0x00, 0x02,
        0x50, 0x00, 0x78, 0x29, 0xf2, 0x5c, 0x00, 0x00, 0x00, 0x00, 0x79, 0x29, 0xf2, 0x5c, 0x00, 0x00, 0x00,
        0x00, 0xe2, 0x04, 0x00, 0x00, 0xfa, 0x00, 0x00, 0x00, 0xe2, 0x04, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
        0xdc, 0x05, 0x00, 0x00, 0xa8, 0xcb, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x3c, 0x00, 0x00, 0x00};
    auto bytes = record.ToBinary();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), std::begin(expected)));
    EXPECT_EQ(record.JSON(),
              R"({"ip1":"10.0.0.1","port1":1234,"ip2":"10.0.0.2","port2":80,"first_stat":"2019-06-01 07:30:00",)"
              R"("last_stat":"2019-06-01 07:30:01","last_time_span":1250,"minimum_span":250,"maximum_span":1250,)"
              R"("count_span":3,"total_span":1500,"sqr_total_span":1625000,"protocol":6,"interval":60})");
    EXPECT_EQ(FromBinary(bytes.data()).JSON(), record.JSON());

    // An IPv6 end takes the same 16 bytes, in network order.
    record.Ip2 = *ParseIP("2001:db8::1");
    bytes = record.ToBinary();
    EXPECT_EQ(bytes[18], 0x20);
    EXPECT_EQ(bytes[19], 0x01);
    EXPECT_EQ(bytes[33], 0x01);
    EXPECT_EQ(MyTime{-1}.MarshalJSON(), "\"1969-12-31 23:59:59\"");
}

TEST(Gzip, OneMemberWithoutNameOrTimeThatInflatesBack) {
    std::string out;
    ASSERT_TRUE(gzipWrite(out, std::string(1000, 'x')));
    ASSERT_GE(out.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x8b);
    EXPECT_EQ(out[3], 0);                                // no name, no comment, no extra
    EXPECT_EQ(out.substr(4, 4), std::string(4, '\0'));   // modification time 0
    EXPECT_EQ(static_cast<unsigned char>(out[8]), 4);    // fastest level
    EXPECT_EQ(static_cast<unsigned char>(out[9]), 255);  // operating system unknown, same in every build
    EXPECT_EQ(out.substr(out.size() - 4), std::string("\xe8\x03\x00\x00", 4));  // input size
}

TEST(Gzip, CloseReportsAWriterThatWasNotOpenOrWrittenAfterItsEnd) {
    GzipWriter unopened;
    unopened.Write("data");
    auto closed = unopened.Close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "gzip: the compressor is not open");

    std::string out;
    GzipWriter writer;
    ASSERT_TRUE(writer.Open(out));
    writer.Write("data");
    ASSERT_TRUE(writer.Close());
    const std::string member = out;
    writer.Write("more");  // after the member's end: nothing is appended, and Close says so
    closed = writer.Close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "gzip: write after the end of the member");
    EXPECT_EQ(out, member);
}

TEST(ConnectionMapTest, MatchesAStandardMapThroughGrowthCopiesAndClear) {
    // IPv4 keys (compact records) and IPv6 keys (the side map), added one at a time and in batches with
    // repeated keys inside a batch, through several growths of the index.
    ConnectionMap map;
    struct Expected {
        std::uint64_t count = 0;
        std::int64_t first = 0, last = 0;
    };
    std::map<std::string, Expected> reference;
    std::mt19937 random(11);
    for (int round = 0; round < 2; ++round) {
        std::vector<ConnectionKey> keys;
        std::vector<std::int64_t> stamps;
        for (int i = 0; i < 40000; ++i) {
            auto host = static_cast<std::uint32_t>(random() % 9000);
            Entry e = MakeEntry("10.0.0.1", static_cast<std::uint16_t>(host % 300), "10.0.0.2", 80, host % 2 ? 6 : 17);
            if (host % 50 == 0) e.DstIP = *ParseIP("2001:db8::7");
            e.SrcIP = host % 50 == 0
                          ? IPAddress::V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)})
                          : IPAddress::V4(0x0a000000u + host);
            ConnectionKey key = MakeConnectionKey(e);
            Expected& expected = reference[KeyText(key)];
            if (expected.count++ == 0) expected.first = i;
            expected.last = i;
            if (i % 3 == 0 || keys.size() == 300) {  // the batch goes in before the next single key
                map.AddAll(keys.data(), stamps.data(), keys.size());
                keys.clear();
                stamps.clear();
            }
            if (i % 3 == 0) {
                map[key].Add(i);
            } else {
                keys.push_back(key);
                stamps.push_back(i);
            }
        }
        map.AddAll(keys.data(), stamps.data(), keys.size());
        const ConnectionMap copy = map;
        for (const ConnectionMap* m : {static_cast<const ConnectionMap*>(&map), &copy}) {
            ASSERT_EQ(m->size(), reference.size());
            std::size_t visited = 0;
            for (const auto& [key, summary] : *m) {
                ++visited;
                const Expected& expected = reference.at(KeyText(key));
                ASSERT_EQ(summary.count, expected.count) << KeyText(key);
                ASSERT_EQ(summary.first, expected.first) << KeyText(key);
                ASSERT_EQ(summary.previous, expected.last) << KeyText(key);
                ASSERT_EQ(&m->at(key), m->find(key));
            }
            EXPECT_EQ(visited, reference.size());
        }
        EXPECT_EQ(map.count(MakeConnectionKey(MakeEntry("10.9.9.9", 1, "10.0.0.2", 80, 6))), 0u);
        map.clear();
        reference.clear();
        EXPECT_TRUE(map.empty());
        EXPECT_EQ(map.begin(), map.end());
        EXPECT_FALSE(copy.empty());  // the copy keeps its own records
    }
}

TEST(Gzip, BatchesWrittenInPiecesInflateBack) {
    std::string data;
    std::mt19937 random(5);
    for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + random() % 7);
    std::string out;
    GzipWriter writer;
    ASSERT_TRUE(writer.Open(out));
    for (std::size_t at = 0; at < data.size(); at += 70001) writer.Write(std::string_view(data).substr(at, 70001));
    ASSERT_TRUE(writer.Close());
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string back(data.size() + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(out.data());
    z.avail_in = static_cast<uInt>(out.size());
    z.next_out = reinterpret_cast<Bytef*>(back.data());
    z.avail_out = static_cast<uInt>(back.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    back.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(back, data);
}

TEST(ConnectionCacheTest, MapsAlternateAcrossThreeTicks) {
    auto logger =
        NewLogger(fs::temp_directory_path().string(), "cache-test", {.SynchronousMode = true, .UnifiedLogFile = true});
    auto settings = std::make_shared<Settings>();
    ConnectionCache cache(
        logger, settings, [](const ConnectionMap&) {}, std::chrono::hours(1));
    auto key = [](std::uint16_t port) { return MakeConnectionKey(MakeEntry("10.0.0.1", port, "10.0.0.2", 80, 6)); };
    auto add = [&](std::uint16_t port, std::int64_t ts) {
        Entry e = MakeEntry("10.0.0.1", port, "10.0.0.2", 80, 6);
        e.Timestamp = ts;
        cache.AddConnection(key(port), e);
    };
    add(1, 1000000000);
    add(1, 3000000000);
    add(2, 5000000000);
    ConnectionMap& first = cache.nextCache();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first.at(key(1)).count, 2u);
    EXPECT_EQ(first.at(key(1)).lastGap, 2000u);
    add(3, 1);  // after the switch: the next analysis
    EXPECT_EQ(first.count(key(3)), 0u);
    cache.releaseAnalysed(first);
    ConnectionMap& second = cache.nextCache();
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(second.count(key(3)), 1u);
    cache.releaseAnalysed(second);
    add(4, 1);
    ConnectionMap& third = cache.nextCache();
    EXPECT_EQ(&third, &first);  // the slot of the first tick, holding only what came after the second
    EXPECT_EQ(third.size(), 1u);
    EXPECT_EQ(third.count(key(4)), 1u);
    EXPECT_TRUE(cache.nextCache().empty());
    fs::remove(fs::temp_directory_path() / "cache-test.log");
}

TEST(ConnectionCacheTest, TickerAnalysesEveryIntervalAlsoWhenEmpty) {
    auto logger =
        NewLogger(fs::temp_directory_path().string(), "ticker-test", {.SynchronousMode = true, .UnifiedLogFile = true});
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::size_t> sizes;
    {
        ConnectionCache cache(
            logger, std::make_shared<Settings>(),
            [&](const ConnectionMap& map) {
                std::lock_guard lock(m);
                sizes.push_back(map.size());
                changed.notify_all();
            },
            std::chrono::milliseconds(20));
        Entry e = MakeEntry("10.0.0.1", 1, "10.0.0.2", 2, 6);
        cache.AddConnection(MakeConnectionKey(e), e);
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return sizes.size() >= 3; });
    }
    EXPECT_EQ(sizes[0], 1u);
    EXPECT_EQ(sizes[1], 0u);
    EXPECT_EQ(sizes[2], 0u);
    fs::remove(fs::temp_directory_path() / "ticker-test.log");
}

}  // namespace
}  // namespace vorn

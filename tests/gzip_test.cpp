// The gzip writer of the upload batches.
#include <gtest/gtest.h>

#include <zconf.h>
#include <zlib.h>

#include <cstddef>
#include <random>
#include <string>

#include "netflowlib/gzip_writer.h"

namespace vorn {
namespace {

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

}  // namespace
}  // namespace vorn

#pragma once
// gzip compression of the upload batches.
#include <memory>
#include <string>
#include <string_view>

#include "vornutility/error.h"

namespace vorn {

// One gzip member at level 1 (no name, no comment, modification time 0, operating system "unknown", so
// every build writes the same bytes), written piece by piece into `out`, so that a batch never needs to
// be whole in memory before it is compressed.
class GzipWriter {
public:
    GzipWriter();
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    // Fails when the compressor cannot be set up.
    [[nodiscard]] Status Open(std::string& out);
    // Compresses `data` into the output. A failure is kept and reported by Close.
    void Write(std::string_view data);
    // Ends the member. Fails when the writer was not open, a write failed, or the member did not end:
    // then the output is not a whole gzip member.
    [[nodiscard]] Status Close();

private:
    void deflateInto(std::string_view data, int flush);
    struct State;
    std::unique_ptr<State> state_;
    std::string* out_ = nullptr;
};

// Compresses `data` as one gzip member into `out` (see GzipWriter).
[[nodiscard]] Status gzipWrite(std::string& out, std::string_view data);

// Appends the content of the one gzip member `member` to `out`; false (with `out` as it was) when
// `member` is not exactly one whole member.
[[nodiscard]] bool GunzipAppend(std::string_view member, std::string& out);

}  // namespace vorn

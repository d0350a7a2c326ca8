#include "netflowlib/gzip_writer.h"

#include <zconf.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "vornutility/error.h"

namespace vorn {

struct GzipWriter::State {
    z_stream stream{};
    gz_header header{};
    bool ready = false;     // the stream is initialised
    bool finished = false;  // the member has ended
    std::optional<std::string> error;
};

GzipWriter::GzipWriter() : state_(std::make_unique<State>()) {}

GzipWriter::~GzipWriter() {
    if (state_->ready) deflateEnd(&state_->stream);
}

Status GzipWriter::Open(std::string& out) {
    out_ = &out;
    state_->ready = deflateInit2(&state_->stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!state_->ready) return Fail("gzip: cannot create the compressor");
    state_->header.os = 255;  // unknown
    if (deflateSetHeader(&state_->stream, &state_->header) != Z_OK) {
        return Fail("gzip: cannot set the header");
    }
    return {};
}

void GzipWriter::deflateInto(std::string_view data, int flush) {
    State& state = *state_;
    if (state.error) return;
    if (!state.ready || state.finished) {
        state.error = state.ready ? "gzip: write after the end of the member" : "gzip: the compressor is not open";
        return;
    }
    z_stream& z = state.stream;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    for (;;) {
        char buffer[65536];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        const int result = deflate(&z, flush);
        // Z_BUF_ERROR only says no progress was possible with this call; the loop's checks handle it.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            state.error = "gzip: deflate failed with code " + std::to_string(result);
            return;
        }
        out_->append(buffer, sizeof buffer - z.avail_out);
        if (result == Z_STREAM_END) {
            state.finished = true;
            return;
        }
        if (z.avail_out == 0) continue;  // the buffer filled: more output may be waiting
        if (flush != Z_FINISH && z.avail_in == 0) return;
        if (result == Z_BUF_ERROR) {
            state.error = "gzip: deflate made no progress";
            return;
        }
    }
}

void GzipWriter::Write(std::string_view data) {
    // In pieces that fit zlib's 32-bit counters.
    do {
        std::size_t piece = data.size() < (1u << 30) ? data.size() : (1u << 30);
        deflateInto(data.substr(0, piece), Z_NO_FLUSH);
        data.remove_prefix(piece);
    } while (!data.empty());
}

Status GzipWriter::Close() {
    if (!state_->finished) deflateInto({}, Z_FINISH);
    if (const std::optional<std::string>& error = state_->error; error.has_value()) return Fail(*error);
    return {};
}

Status gzipWrite(std::string& out, std::string_view data) {
    GzipWriter writer;
    if (auto opened = writer.Open(out); !opened) return opened;
    writer.Write(data);
    return writer.Close();
}

bool GunzipAppend(std::string_view member, std::string& out) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
    const std::size_t before = out.size();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    z.avail_in = static_cast<uInt>(member.size());
    int result = Z_OK;
    while (result == Z_OK) {
        char buffer[65536];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (result == Z_BUF_ERROR && z.avail_in == 0) break;  // the data ended before the member did
    }
    const bool whole = result == Z_STREAM_END && z.avail_in == 0 && member.size() <= UINT32_MAX;
    inflateEnd(&z);
    if (!whole) out.resize(before);
    return whole;
}

}  // namespace vorn

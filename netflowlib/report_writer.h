#pragma once
// The report's writer: rows are handed over by the entry processor and written to the file by a thread
// of its own as soon as it wakes, so a busy report list never makes the entry processor wait on the disk,
// and a row is in the file within moments of its entry (a kill loses only the rows of that moment).
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vornutility/error.h"
#include "vornutility/rotating_file.h"

namespace vorn {

class ReportWriter {
public:
    // `failed` is called once, from the writer thread, with the text of the first write that fails.
    // `reopened` is called from the writer thread when a removed file was made again (or could not be).
    ReportWriter(RotatingFile file, std::function<void(const std::string&)> failed,
                 std::function<void(const Status&)> reopened);
    ~ReportWriter();  // writes what is pending, then ends the thread
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    // Appends to the pending text under the writer's lock (`append(std::string&)` adds whole rows) and
    // wakes the writer. Waits while more than kMostPending bytes are pending: the disk sets the pace then.
    template <typename AppendRows>
    void Add(AppendRows&& append) {
        std::unique_lock lock(mutex_);
        written_.wait(lock, [&] { return pending_.size() < kMostPending; });
        const bool wasEmpty = pending_.empty();
        append(pending_);
        if (wasEmpty) wake_.notify_one();
    }
    // Returns once every row added before the call is in the file.
    void Flush();

    static constexpr std::size_t kMostPending = 1 << 20;

private:
    void writerLoop();

    RotatingFile file_;
    std::function<void(const std::string&)> failed_;
    std::function<void(const Status&)> reopened_;
    bool failureReported_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;     // rows are pending, or the writer is to end
    std::condition_variable written_;  // a piece was written
    std::string pending_;              // rows not yet handed to the writer
    bool writing_ = false;             // the writer holds rows it is writing
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace vorn

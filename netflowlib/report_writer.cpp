#include "netflowlib/report_writer.h"

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "vornutility/error.h"
#include "vornutility/platform.h"
#include "vornutility/rotating_file.h"

namespace vorn {

ReportWriter::ReportWriter(RotatingFile file, std::function<void(const std::string&)> failed,
                           std::function<void(const Status&)> reopened)
    : file_(std::move(file)), failed_(std::move(failed)), reopened_(std::move(reopened)) {
    pending_.reserve(64 * 1024);
    thread_ = std::thread([this] {
        NameThisThread("ca-report");
        writerLoop();
    });
}

ReportWriter::~ReportWriter() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ReportWriter::Flush() {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return pending_.empty() && !writing_; });
}

void ReportWriter::writerLoop() {
    // Two buffers change places: rows are added to one while the other is written, so the entry processor
    // holds the lock only to append.
    std::string writing;
    writing.reserve(pending_.capacity());
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !pending_.empty() || ending_; });
        if (pending_.empty()) return;  // ending, and everything is written
        writing.swap(pending_);
        writing_ = true;
        lock.unlock();
        if (file_.Removed()) {
            // Rows written now would go into a file no one can open any more: it is made again, as the log is.
            reopened_(file_.Reopen());
        }
        if (auto done = file_.Write(writing); !done && !failureReported_) {
            failed_(done.error().message);
            failureReported_ = true;
        }
        writing.clear();
        lock.lock();
        writing_ = false;
        written_.notify_all();
    }
}

}  // namespace vorn

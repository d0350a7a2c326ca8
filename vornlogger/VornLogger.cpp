#include "vornlogger/VornLogger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vornlogger/LogLine.h"
#include "vornutility/platform.h"
#include "vornutility/rotating_file.h"
#include "vornutility/text_format.h"
#include "vornutility/time_text.h"

namespace vorn {
namespace {

constexpr const char* prefixes[] = {"[DEBUG] ", "[ERROR] ", "[PANIC] ", "[INFO] ", "[WARNING] "};

void WriteStderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

bool IsLogFileName(std::string_view appName, std::string_view fileName) {
    const std::string base(appName);
    for (const char* levelWord : {"", "error", "panic", "info", "warning", "debug"}) {
        const std::string name = base + (*levelWord == '\0' ? "" : std::string("_") + levelWord) + ".log";
        if (IsFileOrRotation(fileName, name)) return true;
    }
    return false;
}

std::unique_ptr<VornLogger> NewLogger(std::string path, std::string appName, Options options) {
    std::unique_ptr<VornLogger> logger(new VornLogger(std::move(path), std::move(appName), options));
    logger->writer_ = std::thread([raw = logger.get()] {
        NameThisThread("ca-log-writer");
        raw->writerLoop();
    });
    if (logger->unifiedLogFile_) {
        logger->logFile_ = logger->createLogFile("");
        logger->Info("Log started.");
        logger->logRefusedFiles();
        return logger;
    }
    logger->errorFile_ = logger->createLogFile("error");
    logger->Error("Error log started.");
    logger->panicFile_ = logger->createLogFile("panic");
    logger->Panic("Panic log started.");
    logger->infoFile_ = logger->createLogFile("info");
    logger->Info("Info log started.");
    logger->warningFile_ = logger->createLogFile("warning");
    logger->Warning("Warning log started.");
    if (logger->debugMode_) {
        logger->debugFile_ = logger->createLogFile("debug");
        logger->Debug("Debug log started.");
    }
    logger->logRefusedFiles();
    return logger;
}

VornLogger::VornLogger(std::string path, std::string appName, Options options)
    : debugMode_(options.DebugMode),
      synchronousMode_(options.SynchronousMode),
      unifiedLogFile_(options.UnifiedLogFile),
      maxFileBytes_(options.MaxFileBytes),
      keptFiles_(options.KeptFiles),
      appName_(std::move(appName)),
      path_(std::move(path)) {}

VornLogger::~VornLogger() {
    Drain();
    eventChannel_.Close();
    if (writer_.joinable()) writer_.join();
}

std::optional<RotatingFile> VornLogger::createLogFile(const std::string& levelWord) {
    std::error_code ignored;
    const auto directory = Utf8Path(path_);
    // Only this one directory is made, not its parents; if that fails the open below reports it.
    if (!std::filesystem::exists(directory, ignored)) std::filesystem::create_directory(directory, ignored);
    std::string name = path_ + "/" + appName_ + (levelWord.empty() ? "" : "_" + levelWord) + ".log";
    auto file = RotatingFile::Open(Utf8Path(name), 0600, maxFileBytes_, keptFiles_);
    if (!file) {
        WriteStderr(Sprintf("cannot create or append log file: %s, error: %+v", name, file.error()) + "\n");
        return std::nullopt;
    }
    if (!file->Refused().empty()) {
        const std::string line =
            Sprintf("the log is written to %s instead: %s", PathText(file->path()), file->Refused());
        WriteStderr(line + "\n");
        refusedFiles_.push_back(line);  // logged once the logger runs
    }
    return std::move(*file);
}

void VornLogger::logRefusedFiles() {
    for (const auto& line : refusedFiles_) Warning(line);
    refusedFiles_.clear();
}

std::unique_ptr<logEvent> VornLogger::makeEvent(eventType level, std::string format, CallerLocation location,
                                                std::vector<TextArg> args) {
    auto event = std::make_unique<logEvent>();
    event->eventLogger = this;
    event->eventType = level;
    event->eventFormat = std::move(format);
    event->eventTime = std::chrono::system_clock::now();
    event->eventLocation = location;
    event->eventArgs = std::move(args);
    return event;
}

void VornLogger::queueEvent(std::unique_ptr<logEvent> event) {
    if (synchronousMode_) {
        doLog(*event);
        return;
    }
    {
        std::lock_guard lock(progressMutex_);
        ++queuedCount_;
    }
    if (!eventChannel_.Put(std::move(event))) {
        std::lock_guard lock(progressMutex_);
        --queuedCount_;  // closed while being destroyed; nothing will write it
        progressChanged_.notify_all();
    }
}

void VornLogger::writerLoop() {
    while (auto event = eventChannel_.Take()) {
        doLog(**event);
        std::lock_guard lock(progressMutex_);
        ++writtenCount_;
        progressChanged_.notify_all();
    }
}

void VornLogger::Drain() {
    std::unique_lock lock(progressMutex_);
    progressChanged_.wait(lock, [&] { return writtenCount_ >= queuedCount_; });
}

RotatingFile* VornLogger::fileFor(eventType level) {
    std::optional<RotatingFile>* file = nullptr;
    if (unifiedLogFile_) {
        file = &logFile_;
    } else {
        switch (level) {
            case eventType::debug: file = &debugFile_; break;
            case eventType::error: file = &errorFile_; break;
            case eventType::panic: file = &panicFile_; break;
            case eventType::info: file = &infoFile_; break;
            case eventType::warning: file = &warningFile_; break;
        }
    }
    return file != nullptr && file->has_value() ? &**file : nullptr;
}

std::string VornLogger::formatEvent(const logEvent& event, const std::string& message) {
    std::string line = prefixes[static_cast<int>(event.eventType)];
    line += Rfc3339Local(event.eventTime);
    line += ' ';
    line += BaseFileName(event.eventLocation.file);
    line += ':';
    line += std::to_string(event.eventLocation.line);
    line += ": ";
    line += message;
    if (!message.ends_with('\n')) line += '\n';
    return line;
}

void VornLogger::doLog(const logEvent& event) {
    try {
        RotatingFile* file = fileFor(event.eventType);
        std::string message =
            event.eventFormat.empty() ? FormatValues(event.eventArgs) : FormatText(event.eventFormat, event.eventArgs);
        std::string line = formatEvent(event, message);
        if (file != nullptr) {
            // In synchronous mode every logging thread writes here; a file keeps its size for rotation.
            std::lock_guard lock(writeMutex_);
            if (auto written = file->Write(line); !written) {
                WriteStderr(Sprintf("error writing log entry: %s error: %+v", line, written.error()));
            }
        }
        if (!line.empty() && debugMode_ && !echoGone_.load(std::memory_order_relaxed)) {
            std::string echo = "(" + appName_ + ") " + line;
            const bool echoed =
                std::fwrite(echo.data(), 1, echo.size(), stdout) == echo.size() && std::fflush(stdout) == 0;
            if (!echoed && !echoGone_.exchange(true)) echoStopped();
        }
    } catch (const std::exception& e) {
        WriteStderr(Sprintf("VornLogger::doLog panicked: %+v\n", std::string(e.what())));
    } catch (...) {
        WriteStderr("VornLogger::doLog panicked! Cannot cast recover() error type\n");
    }
}

void VornLogger::echoStopped() {
    // Written straight to the file: this may be the writer thread, which must not wait on its own queue.
    logEvent event;
    event.eventType = eventType::warning;
    event.eventTime = std::chrono::system_clock::now();
    event.eventLocation = CallerLocation::From(std::source_location::current());
    const std::string line =
        formatEvent(event, "Standard output is gone (a closed console or pipe): log lines are no longer echoed");
    if (RotatingFile* file = fileFor(eventType::warning)) {
        std::lock_guard lock(writeMutex_);
        (void)file->Write(line);
    }
}

void VornLogger::ReopenRemovedFiles() {
    std::vector<std::string> reopened;
    {
        std::lock_guard lock(writeMutex_);
        for (std::optional<RotatingFile>* file :
             {&logFile_, &debugFile_, &warningFile_, &errorFile_, &panicFile_, &infoFile_}) {
            if (!*file || !(*file)->Removed()) continue;
            if (auto status = (*file)->Reopen(); !status) {
                WriteStderr(
                    Sprintf("cannot create log file %s again: %+v\n", PathText((*file)->path()), status.error()));
                continue;
            }
            reopened.push_back(PathText((*file)->path()));
        }
    }
    for (const std::string& name : reopened) {
        Warningf("The log file %s was removed while the agent ran; it was created again", name);
    }
}

void VornLogger::HandlePanic(const std::optional<std::string>& failure) {
    if (!failure) return;
    Panicf("Panic! recover() returned: %+v\nStacktrace: %+v", *failure, StackTraceText());
}

}  // namespace vorn

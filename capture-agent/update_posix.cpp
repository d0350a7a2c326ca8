#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "capture-agent/update_platform.h"
#include "netflowlib/https_client.h"
#include "vornutility/error.h"

extern char** environ;

namespace vorn {
namespace {

std::unexpected<Error> SystemError(const std::string& what) { return Fail(what + ": " + std::strerror(errno)); }

// Owns an open file descriptor. Close reports the result where it matters (a written file); otherwise
// the destructor closes it on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);  // not retried on EINTR: the descriptor is gone either way
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    [[nodiscard]] int Close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// This process blocks SIGINT, SIGTERM and SIGHUP to take them as events and ignores SIGPIPE; a program it
// starts begins with none blocked and SIGPIPE as the system sets it. Initialises `attributes`; the caller
// destroys them.
void NoSignalsBlocked(posix_spawnattr_t& attributes) {
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

Result<std::string> RunningExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Fail("cannot find the running executable: " + error.message());
    return path.string();
}

Status WriteExecutable(const std::string& path, std::string_view bytes) {
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!file) return SystemError("create " + path);
    while (!bytes.empty()) {
        ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return SystemError("write " + path);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fchmod(file.get(), 0755) != 0) return SystemError("chmod " + path);
    if (::fsync(file.get()) != 0) return SystemError("flush " + path);
    if (file.Close() != 0) return SystemError("close " + path);
    return {};
}

Status RenameFile(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return SystemError("rename " + from + " " + to);
    return {};
}

Status RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return SystemError("remove " + path);
    return {};
}

Status HideFile(const std::string&) { return {}; }

Status StartProcess(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    NoSignalsBlocked(attributes);
    pid_t pid = 0;
    // A program named without a directory is looked up on the PATH, as the shell did for this one.
    int result = program.find('/') == std::string::npos
                     ? posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ)
                     : posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) return Fail("start " + program + ": " + std::strerror(result));
    return {};
}

ExecutableKind ThisBuildsExecutable() {
    ExecutableKind kind;
    kind.format = ExecutableKind::kElf;
    kind.wide = sizeof(void*) == 8;
#if defined(__x86_64__)
    kind.machine = 62;  // EM_X86_64
#elif defined(__i386__)
    kind.machine = 3;  // EM_386
#elif defined(__aarch64__)
    kind.machine = 183;  // EM_AARCH64
#elif defined(__arm__)
    kind.machine = 40;  // EM_ARM
#endif
    return kind;
}

Result<RunOutcome> RunAndWait(const std::string& program, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds limit) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return SystemError("pipe");
    Descriptor reader(pipeEnds[0]);
    Descriptor writer(pipeEnds[1]);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
    posix_spawnattr_t attributes;
    NoSignalsBlocked(attributes);
    pid_t pid = 0;
    int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) return Fail("start " + program + ": " + std::strerror(result));
    (void)writer.Close();

    RunOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd waiting{reader.get(), POLLIN, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the program closed its output: it is ending
        if (outcome.output.size() < 65536) outcome.output.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    if (timedOut) ::kill(pid, SIGKILL);
    // After the output closed, the end follows; the limit still holds for a program that closed it early.
    while (!timedOut) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        ::usleep(10000);
    }
    if (timedOut) {
        ::waitpid(pid, &status, 0);
        return Fail(program + " did not end within " + std::to_string(limit.count() / 1000) + " s");
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

std::string UpdatePlatformText() { return std::string(PlatformWord()) + "_" + ArchitectureWord(); }

}  // namespace vorn

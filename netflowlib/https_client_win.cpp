// The HTTPS client on Windows: WinHTTP, with no proxy, certificate and host-name checks left on, basic
// authentication sent with the request, and the whole exchange bounded by a watchdog that closes the
// request handle when time is up (which makes the blocking call return).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "netflowlib/https_client.h"
#include "vornutility/win_text.h"

namespace vorn {
namespace {

std::string Base64(const std::string& data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                     static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Owns one WinHTTP handle.
class Handle {
public:
    explicit Handle(HINTERNET handle = nullptr) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (handle_ != nullptr) WinHttpCloseHandle(handle_);
        handle_ = nullptr;
    }
    HINTERNET get() const { return handle_; }
    HINTERNET release() {
        HINTERNET h = handle_;
        handle_ = nullptr;
        return h;
    }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HINTERNET handle_;
};

std::string ErrorText(DWORD code) {
    std::string text = "WinHTTP error " + std::to_string(code);
    wchar_t* buffer = nullptr;
    HMODULE module = GetModuleHandleW(L"winhttp.dll");
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                       module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length > 0 && buffer != nullptr) {
        std::wstring wide(buffer, length);
        while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r')) wide.pop_back();
        int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string message(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
        if (size > 1) WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, message.data(), size, nullptr, nullptr);
        if (!message.empty()) text += ": " + message;
    }
    if (buffer != nullptr) LocalFree(buffer);
    return text;
}

// Closes the request handle when the deadline passes, or when the request's abortAt does, so that a
// blocking call under way returns.
class Watchdog {
public:
    Watchdog(HINTERNET request, std::chrono::milliseconds limit, const HttpsRequest& origin) : request_(request) {
        if (limit.count() <= 0 && origin.abortAt == nullptr) return;
        thread_ = std::thread([this, limit, &origin] {
            const auto deadline = limit.count() > 0 ? std::chrono::steady_clock::now() + limit
                                                    : std::chrono::steady_clock::time_point::max();
            std::unique_lock lock(mutex_);
            for (;;) {
                // Looked at every 100 ms: the abort time can be brought forward while the exchange runs.
                const auto slice =
                    std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
                if (done_.wait_until(lock, slice, [&] { return finished_; })) return;
                if (std::chrono::steady_clock::now() >= deadline || AbortDue(origin)) break;
            }
            fired_ = true;
            aborted_ = AbortDue(origin);
            WinHttpCloseHandle(request_);
        });
    }
    bool Aborted() const { return aborted_; }
    ~Watchdog() { Finish(); }
    // Stops the watchdog; true when it had already closed the request.
    bool Finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

private:
    HINTERNET request_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    bool fired_ = false;
    bool aborted_ = false;
    std::thread thread_;
};

}  // namespace

Result<HttpsResponse> PostHttps(const HttpsRequest& request) {
    if (!IsHttpsUrl(request.url))
        return Fail("refusing to send credentials to " + request.url + ": not an https address");
    auto failure = [&](const std::string& what) { return Fail("Post \"" + request.url + "\": " + what); };

    std::wstring url = Wide(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    wchar_t host[256] = {}, path[4096] = {}, extra[4096] = {};
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 4096;
    parts.lpszExtraInfo = extra;
    parts.dwExtraInfoLength = 4096;
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS) {
        return failure("not a usable https address");
    }

    Handle session(
        WinHttpOpen(L"capture-agent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return failure(ErrorText(GetLastError()));
    int limit = request.timeout.count() > 0 ? static_cast<int>(request.timeout.count()) : 0;
    WinHttpSetTimeouts(session.get(), limit, limit, limit, limit);
    Handle connection(WinHttpConnect(session.get(), host, parts.nPort, 0));
    if (!connection) return failure(ErrorText(GetLastError()));
    std::wstring target = std::wstring(path) + extra;
    Handle handle(WinHttpOpenRequest(connection.get(), L"POST", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!handle) return failure(ErrorText(GetLastError()));
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(handle.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

    std::wstring headers = Wide("Authorization: Basic " + Base64(request.user + ":" + request.password) + "\r\n");
    for (const auto& [name, value] : request.headers) headers += Wide(name + ": " + value + "\r\n");

    // From here the watchdog may close the request; it then owns the closing.
    HINTERNET requestHandle = handle.release();
    Watchdog watchdog(requestHandle, request.timeout, request);
    HttpsResponse response;
    DWORD error = 0;
    bool tooLong = false;
    bool ok = WinHttpSendRequest(requestHandle, headers.c_str(), static_cast<DWORD>(headers.size()),
                                 const_cast<char*>(request.body.data()), static_cast<DWORD>(request.body.size()),
                                 static_cast<DWORD>(request.body.size()), 0) &&
              WinHttpReceiveResponse(requestHandle, nullptr);
    if (ok) {
        DWORD status = 0, size = sizeof status;
        ok = WinHttpQueryHeaders(requestHandle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
        response.status = static_cast<long>(status);
        wchar_t retryAfter[128];
        DWORD retryAfterSize = sizeof retryAfter;
        if (ok && WinHttpQueryHeaders(requestHandle, WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX,
                                      retryAfter, &retryAfterSize, WINHTTP_NO_HEADER_INDEX)) {
            response.retryAfter = Narrow(std::wstring(retryAfter, retryAfterSize / sizeof(wchar_t)));
        }
    }
    while (ok) {
        char buffer[16384];
        DWORD read = 0;
        ok = WinHttpReadData(requestHandle, buffer, sizeof buffer, &read);
        if (!ok || read == 0) break;
        if (read > request.maxAnswerBytes - response.body.size()) {
            tooLong = true;
            break;
        }
        response.body.append(buffer, read);
    }
    if (!ok) error = GetLastError();
    bool timedOut = watchdog.Finish();
    if (!timedOut) WinHttpCloseHandle(requestHandle);
    if (timedOut) return failure(watchdog.Aborted() ? kAbortedText : "the exchange timed out");
    if (tooLong) return failure(AnswerTooLargeText(request.maxAnswerBytes));
    if (!ok) return failure(ErrorText(error));
    return response;
}

}  // namespace vorn

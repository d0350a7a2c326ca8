#include "vornutility/win_text.h"

#include <windows.h>

namespace vorn {

std::wstring Wide(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
    if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    return out;
}

std::string Narrow(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring EscapeArg(const std::wstring& argument) {
    if (argument.empty()) return L"\"\"";
    bool hasSpace = argument.find_first_of(L" \t") != std::wstring::npos;
    bool needsBackslash = argument.find_first_of(L"\"\\") != std::wstring::npos;
    if (!hasSpace && !needsBackslash) return argument;
    if (!needsBackslash) return L"\"" + argument + L"\"";
    std::wstring out = hasSpace ? L"\"" : L"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // Backslashes at the end are doubled only when a closing quote follows them.
    out.append(hasSpace ? backslashes * 2 : backslashes, L'\\');
    if (hasSpace) out += L'"';
    return out;
}

std::string WindowsErrorText(unsigned long code) {
    wchar_t* buffer = nullptr;
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = Narrow(std::wstring(buffer, length));
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
            text.pop_back();
        }
    }
    if (buffer != nullptr) LocalFree(buffer);
    return text.empty() ? "Windows error " + std::to_string(code) : text;
}

}  // namespace vorn

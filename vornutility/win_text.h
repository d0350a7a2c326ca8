#pragma once
// Text helpers for the Windows-only files: UTF-8 and UTF-16, and command-line quoting.
#include <string>

namespace vorn {

std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& text);

// One argument by the usual Windows command-line rules: enclosed in double quotes when it holds a blank
// or a tab, a double quote preceded by a backslash, the backslashes right before a double quote or the
// closing quote doubled, and an empty argument as two double quotes.
std::wstring EscapeArg(const std::wstring& argument);

// The text of a Windows error code.
std::string WindowsErrorText(unsigned long code);

}  // namespace vorn

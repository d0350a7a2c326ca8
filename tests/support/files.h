#pragma once
// Small file helpers shared by the tests.
#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>
#include <string>

namespace testing_support {

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace testing_support

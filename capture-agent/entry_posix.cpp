#include <string>
#include <vector>

#include "capture-agent/main.h"
#include "capture-agent/version.h"

int main(int argc, char** argv) {
    std::vector<std::string> commandLine(argv, argv + argc);
    vorn::RunAgent(commandLine, vorn::BuildVersion());
}

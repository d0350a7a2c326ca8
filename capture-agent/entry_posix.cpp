#include <string>
#include <vector>

#include "main.h"

int main(int argc, char** argv) {
    std::vector<std::string> commandLine(argv, argv + argc);
    vorn::EndProcess(vorn::RunAgent(commandLine));
}

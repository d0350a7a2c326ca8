#include <string>
#include <vector>

#include "capture-agent/setup/setup_steps.h"

int main(int argc, char** argv) { return vorn::RunSetupProgram(std::vector<std::string>(argv, argv + argc)); }

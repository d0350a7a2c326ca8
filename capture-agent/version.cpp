// The version text and agent kind, fixed when the program is built.
#include "main.h"

#ifndef CAPTURE_AGENT_VERSION
#define CAPTURE_AGENT_VERSION "16.04.01.1571409922"
#endif

namespace vorn {

const char* const version = CAPTURE_AGENT_VERSION;
const char* const agent_type = "capture_agent";

}  // namespace vorn

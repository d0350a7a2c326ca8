#include "capture-agent/version.h"

#ifndef CAPTURE_AGENT_VERSION
#define CAPTURE_AGENT_VERSION "16.04.01.1571409922"
#endif

namespace vorn {

const char* BuildVersion() { return CAPTURE_AGENT_VERSION; }

}  // namespace vorn

#pragma once
// The build's signed machine word, the width of settings integers and number lists.
#include <cstdint>

namespace vorn {

// 64 bits in the 64-bit build, 32 bits in the 32-bit build. The CAPTURE_AGENT_WORD32 option gives a
// 64-bit host the 32-bit word, so that its limits are tested where the x86 build cannot run.
#if defined(CAPTURE_AGENT_WORD32)
using MachineInt = std::int32_t;
#else
using MachineInt = std::intptr_t;
#endif

}  // namespace vorn

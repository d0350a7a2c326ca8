#pragma once
// The version text of this build, fixed when the executable is built. Defined by the executable (not by
// the core library), so that tests can build the same agent with another version.

namespace vorn {

const char* BuildVersion();

}  // namespace vorn

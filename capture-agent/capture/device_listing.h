#pragma once
// The device listing of the "list-devices" flag.
#include <string>

#include "vornutility/error.h"

namespace vorn {

// The capture devices with their addresses, as printed on standard output.
[[nodiscard]] Result<std::string> DeviceListing();

}  // namespace vorn

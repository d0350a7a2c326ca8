#include <string>

#include "capture-agent/admin_events.h"

namespace vorn {

void WritePlatformAdminEvent(AdminEvent, const std::string&) {}

}  // namespace vorn

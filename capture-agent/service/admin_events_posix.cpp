#include <string>

#include "capture-agent/service/admin_events.h"

namespace vorn {

void WritePlatformAdminEvent(AdminEvent, const std::string&) {}

}  // namespace vorn

#include <string>

#include "capture-agent/admin_events.h"

namespace vorn {

void WriteAdminEvent(AdminEvent, const std::string&) {}

}  // namespace vorn

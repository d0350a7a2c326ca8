#pragma once
// The few events an administrator must find even when the log file is not where they look: fatal start-up
// errors and the outcome of an update. On Windows they go to the Application event log under the service's
// source; elsewhere the log file is the only record.
#include <string>

namespace vorn {

enum class AdminEvent { kError, kWarning, kInformation };

// Writes one event with `text` as its message; a failure to write it is not reported (the log has the line).
void WriteAdminEvent(AdminEvent kind, const std::string& text);

}  // namespace vorn

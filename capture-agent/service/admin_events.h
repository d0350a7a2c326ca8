#pragma once
// The few events an administrator must find even when the log file is not where they look: fatal start-up
// errors and the outcome of an update. On Windows they go to the Application event log under the service's
// source; elsewhere the log file is the only record. They are written only when the settings turn them on
// ("event-log"): by default the source is registered and stays empty.
#include <string>

namespace vorn {

enum class AdminEvent { kError, kWarning, kInformation };

// Turns the events on or off for the rest of the process (off until called).
void EnableAdminEvents(bool on);

// Writes one event with `text` as its message, when events are on; a failure to write it is not reported
// (the log has the line).
void WriteAdminEvent(AdminEvent kind, const std::string& text);

// The platform's writer, called by WriteAdminEvent.
void WritePlatformAdminEvent(AdminEvent kind, const std::string& text);

}  // namespace vorn

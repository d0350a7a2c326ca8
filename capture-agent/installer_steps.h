#pragma once
// The steps the Windows installer runs through the agent itself, as "-service setup" and "-service
// cleanup": what its tables cannot do. They are not listed among the service actions, since only the
// installer calls them.
#include <string>
#include <vector>

#include "vornutility/error.h"

namespace vorn {

// "-service setup -settings-dir DIR -- host=H user=U password=P interval=N device=D": makes DIR (readable
// only by SYSTEM and Administrators: the password is in the settings file) and its "logs" folder, and
// writes the given values into the settings file at `settingsPath`, each under its own key, every other key
// kept; a value left empty is not given. Without a settings file, host, user and password must be given,
// and nothing is made when they are not; the interval is then 60 s unless given. Then quotes the service's
// program path where the installer left it bare, sets its failure actions and registers its event-log
// source (a warning where the system cannot). `warnings` receives what did not stop the step.
[[nodiscard]] Status InstallerSetup(const std::string& settingsDir, const std::string& settingsPath,
                                    const std::vector<std::string>& properties, std::vector<std::string>& warnings);

// "-service cleanup -settings-dir DIR [-- remove-data=1]": removes the files a self-update leaves beside
// `executable` (.NAME.new, .NAME.old) and the service's event-log source; with remove-data=1 also DIR and
// all it holds.
[[nodiscard]] Status InstallerCleanup(const std::string& executable, const std::string& settingsDir,
                                      const std::vector<std::string>& properties, std::vector<std::string>& warnings);

}  // namespace vorn

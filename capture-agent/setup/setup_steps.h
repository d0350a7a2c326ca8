#pragma once
// The installer's two steps, run by the program capture-agent-setup that the package installs beside the
// agent: what the package's tables cannot do. The agent itself only reads its settings file; these steps
// write it, and remove what the agent made.
//
//   capture-agent-setup setup -settings-dir DIR [-settings-name NAME] -- host=H user=U password=P interval=N device=D
//   capture-agent-setup cleanup -settings-dir DIR [-settings-name NAME] -- remove-data=0|1
//
// A property given with an empty value counts as not given.
#include <string>
#include <vector>

#include "vornutility/error.h"

namespace vorn {

// Where the steps work.
struct SetupPlace {
    std::string settingsDir;      // the settings folder, as given
    std::string settingsPath;     // the settings file in it (GetConfigurationPath)
    std::string agentExecutable;  // the agent's program, beside capture-agent-setup
};

// Writes the given values into the settings file, each under the key the agent reads it from, every other
// key (and any text after the document) kept; without a value given an existing file stays byte for byte
// as it is. An existing file must be one the agent loads, and not a link; it keeps its owner and access.
// Without a settings file, host, user and password must be given (nothing is made otherwise), and the
// interval is 60 s unless given. The settings folder is made when missing, and only then restricted to
// SYSTEM and Administrators (0700 where files have modes): a folder that exists keeps its access. Then makes
// the "logs" folder, quotes the service's program path where the installer left it bare, sets its failure
// actions and registers its event-log source (a line where the system cannot). `lines` receives what was
// done and what did not stop the step; never a value given.
[[nodiscard]] Status SetupStep(const SetupPlace& place, const std::vector<std::string>& properties,
                               std::vector<std::string>& lines);

// Removes what a self-update left beside the agent (.NAME.new, .NAME.old) and the service's event-log source;
// with remove-data=1 also, by name, the files the agent makes: the settings file, the log files and their
// rotations, the report files, the spool's batches and its lock; then the spool, "logs" and settings folders
// where they are left empty. Nothing is removed as a whole folder, no link is followed (one in a named
// file's place is left as it is), and a folder that holds no settings file is left untouched.
[[nodiscard]] Status CleanupStep(const SetupPlace& place, const std::vector<std::string>& properties,
                                 std::vector<std::string>& lines);

// The program: the step's word, its flags, "--" and the properties. Returns the exit status: 0 done, 1 the
// step failed, 2 a command-line error.
[[nodiscard]] int RunSetupProgram(const std::vector<std::string>& commandLine);

}  // namespace vorn

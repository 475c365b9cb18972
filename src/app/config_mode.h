// The warning at start about a configuration file that others than its owner
// may read or change: it holds the password.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace app {

// The line for a file of permission bits `mode`, or none when neither others
// may read it nor others or its group may change it: "config.yaml can be read
// by others (mode 0644); it holds the password\n" ("changed" for 0602 or
// 0660, "read and changed" for 0666). Group read is the package's own form
// (0640 root:vmkeeper) and is not warned about.
std::optional<std::string> configModeWarning(const std::string& fileName, mode_t mode);

// The same for the file `fileName` as it stands; none when it cannot be
// looked at or is no regular file (the reading of it reports that).
std::optional<std::string> configModeWarning(const std::string& fileName);

}  // namespace app

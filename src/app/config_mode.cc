/*
 * Turns a file's permission bits into a warning text: the one-argument overload gets the mode from
 * stat, the other judges it.
 */
#include "app/config_mode.h"

#include <sys/stat.h>

#include "base/output.h"

namespace app {

std::optional<std::string> configModeWarning(const std::string& fileName, mode_t mode) {
  bool read = (mode & S_IROTH) != 0;
  // Group write counts but group read does not: 0640 gives no warning, 0660 gives "changed", 0664
  // "read and changed".
  bool changed = (mode & (S_IWOTH | S_IWGRP)) != 0;
  if (!read && !changed) return std::nullopt;
  const char* what = read && changed ? "read and changed" : read ? "read" : "changed";
  // The mask drops the file type bits, so 0100644 prints as 0644.
  return base::Sprintf("%s can be %s by others (mode %04o); it holds the password\n", fileName.c_str(), what,
                       static_cast<unsigned>(mode & 07777));
}

std::optional<std::string> configModeWarning(const std::string& fileName) {
  // stat follows a symbolic link, so the target's mode is judged.
  struct stat st {};
  // Anything but a file fails to be read, with its own text.
  if (stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return configModeWarning(fileName, st.st_mode);
}

}  // namespace app

#ifndef WATCHDOG_LINUX_STATUS_FILE_H
#define WATCHDOG_LINUX_STATUS_FILE_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

/// The directory of this user's status records, as components below "/",
/// beside the own lock's and under the same rules: /run/wdog-status for
/// root, /run/user/<uid>/wdog-status for another user.
std::vector<std::string> StatusDirectory(uid_t uid);

/// A record's file name: the watchdog's application name (as the lock's,
/// without the login) and ".status". Temporary files end in ".tmp", so no
/// record is ever named like one.
std::string StatusFileName(std::string_view applicationName);
constexpr const char* kStatusSuffix = ".status";

#endif

#ifndef WATCHDOG_TESTS_SUPPORT_COMMAND_IN_H
#define WATCHDOG_TESTS_SUPPORT_COMMAND_IN_H

#include <string>

#include "core/first_line.h"
#include "linux/linux_system.h"
#include "proc/system.h"

namespace testing_support {

/// The command on the first line of the heartbeat file at path, as a cycle
/// reads it through system.
inline HeartbeatCommand CommandIn(System& system, const char* path) {
  return ParseFirstLine(system.ReadHeartbeatHead(path).view());
}

/// The same on the running kernel, with nothing held from an earlier read.
inline HeartbeatCommand CommandIn(const std::string& path) {
  LinuxSystem system;
  return CommandIn(system, path.c_str());
}

}  // namespace testing_support

#endif

#include "proc/find_process.h"

#include <cstring>

#include "proc/process_table.h"
#include "proc/system.h"

namespace {

constexpr size_t kOwnNameSize = 64;

}  // namespace

int64_t FindProcess(const char* name, Action action, System& system) {
  ProcessTable snapshot;
  return FindProcess(name, action, system, snapshot);
}

int64_t FindProcess(const char* name, Action action, System& system, ProcessTable& snapshot) {
  char ownName[kOwnNameSize] = {};
  if (name == nullptr) {
    // The own name is needed before the pass, to keep only what bears it.
    // Unknown, it matches nothing: the empty name would stand for processes
    // that are not this one's kind at all.
    ProcessEntry own;
    if (!system.ReadEntry(system.OwnPid(), own)) return 0;
    std::memcpy(ownName, own.name, strnlen(own.name, sizeof ownName - 1));
  }
  const char* wanted = name != nullptr ? name : ownName;
  const int64_t ownPid = updateProcessList(snapshot, nullptr, 0, system, wanted);

  int64_t result = 0;
  for (const ProcessEntry& entry : snapshot) {
    if (std::strcmp(entry.name, wanted) != 0) continue;
    if (action == FindFirst) return entry.pid == ownPid ? 0 : entry.pid;
    if (entry.pid == ownPid) continue;
    result = entry.pid;
    TerminateDVR(entry.pid, wanted, system);
  }
  return result;
}

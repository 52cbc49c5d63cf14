#include "proc/find_process.h"

#include <cstring>
#include <string_view>

#include "core/stat_line.h"
#include "proc/held_table.h"
#include "proc/process_table.h"
#include "proc/system.h"
#include "proc/terminate_pass.h"

namespace {

constexpr size_t kOwnNameSize = 64;

// The snapshot holds only what bears the name.
int64_t FirstBearer(const ProcessTable& snapshot, int64_t ownPid) {
  if (snapshot.size() == 0) return 0;
  const int64_t first = snapshot.begin()->pid;
  return first == ownPid ? 0 : first;
}

}  // namespace

int64_t FindProcess(const char* name, Action action, System& system) {
  ProcessTable snapshot;
  return FindProcess(name, action, system, snapshot);
}

int64_t FindProcess(const char* name, Action action, System& system, ProcessTable& snapshot) {
  char wanted[kOwnNameSize] = {};
  if (name == nullptr) {
    // The own name is needed before the pass, to keep only what bears it.
    // Unknown, it matches nothing: the empty name would stand for processes
    // that are not this one's kind at all.
    ProcessEntry own;
    if (!system.ReadEntry(system.OwnPid(), own)) return 0;
    std::memcpy(wanted, own.name, strnlen(own.name, sizeof wanted - 1));
  } else {
    const std::string_view form = ListedForm(name);
    std::memcpy(wanted, form.data(), form.size());
  }
  if (action == TerminateAll) return TerminatePass(wanted, nullptr, INT64_MAX, system, snapshot);

  return FirstBearer(snapshot, updateProcessList(snapshot, nullptr, 0, system, wanted));
}

int64_t FindProcess(const char* name, ProcessTable& snapshot, HeldTable& held) {
  return FirstBearer(snapshot, held.Fill(snapshot, name));
}

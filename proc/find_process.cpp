#include "proc/find_process.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/stat_line.h"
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

  const int64_t ownPid = updateProcessList(snapshot, nullptr, 0, system, wanted);
  // The snapshot holds only what bears the name.
  if (snapshot.size() == 0) return 0;
  const int64_t first = snapshot.begin()->pid;
  return first == ownPid ? 0 : first;
}

int64_t TerminatePass(const char* name, std::vector<MetProcess>* met, int64_t deadlineNs,
                      System& system, ProcessTable& snapshot) {
  const int64_t ownPid = updateProcessList(snapshot, nullptr, 0, system, name);
  // What earlier passes met: sorted, and only this part is looked up (this
  // pass meets each pid once).
  const size_t metBefore = met != nullptr ? met->size() : 0;
  int64_t result = 0;
  for (const ProcessEntry& entry : snapshot) {
    if (entry.pid == ownPid) continue;
    const MetProcess process{entry.pid, entry.started};
    if (met != nullptr && std::binary_search(met->begin(), met->begin() + metBefore, process)) {
      continue;
    }
    if (system.SteadyNs() >= deadlineNs) break;
    if (met != nullptr) met->push_back(process);
    result = entry.pid;
    TerminateDVR(entry.pid, name, system);
  }
  if (met != nullptr) std::sort(met->begin(), met->end());
  return result;
}

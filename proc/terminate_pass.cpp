/*
 * Kills every listed process of one name in turn, each kill waiting inside TerminateDVR before the
 * next, with the caller's met list carrying over from pass to pass.
 */
#include "proc/terminate_pass.h"

#include <algorithm>

#include "proc/held_table.h"
#include "proc/system.h"
#include "proc/terminate.h"

int64_t TerminatePass(const char* name, std::vector<MetProcess>* met, int64_t deadlineNs,
                      System& system, ProcessTable& snapshot, HeldTable* held) {
  const int64_t ownPid = held != nullptr ? held->Fill(snapshot, name)
                                         : updateProcessList(snapshot, nullptr, 0, system, name);
  // What earlier passes met: sorted, and only this part is looked up (this
  // pass meets each pid once).
  const size_t metBefore = met != nullptr ? met->size() : 0;
  int64_t result = 0;
  for (const ProcessEntry& entry : snapshot) {
    if (entry.pid == ownPid) continue;
    const MetProcess process{entry.pid, entry.startTime};
    if (met != nullptr && std::binary_search(met->begin(), met->begin() + metBefore, process)) {
      continue;
    }
    // Tested before the process goes into met, so one left for lack of time can still be taken by
    // a later pass.
    if (system.SteadyNs() >= deadlineNs) break;
    if (met != nullptr) met->push_back(process);
    result = entry.pid;
    TerminateDVR(entry.pid, name, system);
  }
  // Restores the order that the next pass's binary_search relies on.
  if (met != nullptr) std::sort(met->begin(), met->end());
  return result;
}

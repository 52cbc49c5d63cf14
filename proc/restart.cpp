/*
 * Kills what bears the name in repeated passes, then starts the command. The passes share one list
 * of met processes.
 */
#include "proc/restart.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "core/stat_line.h"
#include "proc/process_table.h"
#include "proc/system.h"
#include "proc/terminate_pass.h"

bool TerminateEveryInstance(const char* name, System& system, HeldTable* held) {
  // The zero fill terminates the copy, as memcpy brings only the bytes of the form.
  char wanted[kCommandNameMax + 1] = {};
  const std::string_view form = ListedForm(name);
  std::memcpy(wanted, form.data(), form.size());
  ProcessTable snapshot;
  std::vector<MetProcess> met;
  if (TerminatePass(wanted, &met, INT64_MAX, system, snapshot, held) == 0) return false;
  // Counted from the end of the first pass, which runs without a deadline itself.
  const int64_t deadline = system.SteadyNs() + kTerminatePassesAfterFirstMs * kNsPerMs;
  // The first pass counts as one, so at most nine follow.
  for (int pass = 2; pass <= kTerminatePassesMax; ++pass) {
    if (TerminatePass(wanted, &met, deadline, system, snapshot, held) == 0) break;
  }
  return true;
}

void RestartDVR(const char* command, const char* name, System& system, bool noneBearsTheName,
                const StartReason* reason, HeldTable* held) {
  if (!noneBearsTheName && TerminateEveryInstance(name, system, held)) {
    system.Pause(kPauseAfterTerminationMs);
  }
  system.StartCommand(command, reason);
}

#ifndef WATCHDOG_PROC_PROGRAM_WATCH_H
#define WATCHDOG_PROC_PROGRAM_WATCH_H

#include <cstdint>
#include <memory>
#include <string>

#include "proc/held_table.h"
#include "proc/system.h"

/// Tells, cycle after cycle, whether the watched program runs, holding on to
/// the process it found last: while that one still runs under the name, one
/// read of the pinned process answers, and the process table is not scanned.
/// While no process bears the name, the table is scanned again only once the
/// system tells that some process may have taken it; where it cannot tell,
/// at every cycle, through the processes' names held open from scan to scan
/// (HeldTable) and given up once the program is found.
class ProgramWatch {
 public:
  /// Watches name in the form the table shows it (ListedForm).
  ProgramWatch(const std::string& name, System& system);

  /// True exactly when FindProcess(name, FindFirst) would give a pid: some
  /// process bears the name, and the lowest-pid one is not this process. (A
  /// held process confirms it: it was such a process, this process's pid is
  /// fixed, and a match that is lower still is another one.) Collects the
  /// ended children, as a snapshot does.
  bool Running();

  /// True only when no process bears the name, this one included: the last
  /// scan showed none, and the system has told no change since. A change
  /// told here is kept for the next Running, which then scans.
  bool KnownMissing();

  /// The process held since the last Running that gave true: its pid and
  /// start time (ProcessEntry::startTime).
  int64_t heldPid() const { return m_heldPid; }
  uint64_t heldStart() const { return m_heldStart; }

  /// How many times the whole process table was scanned.
  uint64_t scans() const { return m_scans; }
  /// How many processes bore the name at the last scan. The scan's snapshot
  /// itself lives for the scan only: a name borne by thousands of processes
  /// would keep 528 bytes for each.
  size_t lastScanNamed() const { return m_lastScanNamed; }
  /// Names held for the next scan.
  size_t heldNames() const { return m_table.held(); }
  /// The names held while the program is missing, for a restart's kill
  /// passes to read the table through; null when none are held.
  HeldTable* missingTable() { return !m_held && m_table.held() > 0 ? &m_table : nullptr; }

 private:
  std::string m_name;
  System& m_system;
  int64_t m_heldPid = 0;
  uint64_t m_heldStart = 0;
  std::unique_ptr<PinnedProcess> m_held;
  // While the name is missing: the changes since the scan that missed it.
  std::unique_ptr<ProcessChanges> m_changes;
  bool m_changeTold = false;
  uint64_t m_scans = 0;
  size_t m_lastScanNamed = 0;
  HeldTable m_table;
};

#endif

#include "proc/program_watch.h"

#include "core/stat_line.h"
#include "proc/find_process.h"
#include "proc/process_table.h"

ProgramWatch::ProgramWatch(const std::string& name, System& system)
    : m_name(ListedForm(name)), m_system(system), m_table(system) {}

bool ProgramWatch::Running() {
  if (m_held) {
    ProcessEntry entry;
    if (m_held->Read(entry) && m_name == entry.name) {
      m_system.CollectEndedChildren();
      return true;
    }
    m_held.reset();
  }
  // No process bore the name at the last scan, so none does until one
  // starts a program or renames itself.
  if (m_changes && !m_changeTold && !m_changes->Happened()) {
    m_system.CollectEndedChildren();
    return false;
  }
  // Watched from before the scan, so that a change during it is told.
  if (!m_changes) m_changes = m_system.WatchProcessChanges(m_name.c_str());
  m_changeTold = false;
  ++m_scans;
  // Where no change is told, every cycle reads the table: through the names
  // held since the last one.
  ProcessTable snapshot;
  const int64_t pid = m_changes ? FindProcess(m_name.c_str(), FindFirst, m_system, snapshot)
                                : FindProcess(m_name.c_str(), snapshot, m_table);
  m_lastScanNamed = snapshot.size();
  // Only a table without the name stays so; this process bearing it (the
  // answer then 0) is no such table.
  if (pid != 0 || snapshot.size() != 0) m_changes.reset();
  if (pid == 0) return false;
  m_table.Release();
  // Should the pid pass on before the pin, the pin holds the successor,
  // whose name the next cycle checks like any other.
  m_heldPid = pid;
  m_heldStart = 0;
  for (const ProcessEntry& entry : snapshot) {
    if (entry.pid == pid) m_heldStart = entry.startTime;
  }
  m_held = m_system.Pin(pid);
  return true;
}

bool ProgramWatch::KnownMissing() {
  if (!m_changes || m_changeTold) return false;
  m_changeTold = m_changes->Happened();
  return !m_changeTold;
}

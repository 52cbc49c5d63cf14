#include "proc/program_watch.h"

#include "core/stat_line.h"
#include "proc/find_process.h"

ProgramWatch::ProgramWatch(const std::string& name, System& system)
    : m_name(ListedForm(name)), m_system(system) {}

bool ProgramWatch::Running() {
  if (m_held) {
    // Read first, then ask whether the held process has ended: if it has not,
    // the pid was still its own, so the entry read was its own.
    ProcessEntry entry;
    if (m_system.ReadEntry(m_heldPid, entry) && m_name == entry.name && !m_held->Ended()) {
      m_system.CollectEndedChildren();
      return true;
    }
    m_held.reset();
  }
  ++m_scans;
  const int64_t pid = FindProcess(m_name.c_str(), FindFirst, m_system, m_snapshot);
  if (pid == 0) return false;
  // Should the pid pass on before the pin, the pin holds the successor,
  // whose name the next cycle checks like any other.
  m_heldPid = pid;
  m_heldStart = 0;
  for (const ProcessEntry& entry : m_snapshot) {
    if (entry.pid == pid) m_heldStart = entry.startTime;
  }
  m_held = m_system.Pin(pid);
  return true;
}

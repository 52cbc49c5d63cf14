#include "proc/program_watch.h"

#include "core/stat_line.h"
#include "proc/find_process.h"

ProgramWatch::ProgramWatch(const std::string& name, System& system)
    : m_name(ListedForm(name)), m_system(system) {}

bool ProgramWatch::Running() {
  if (m_held) {
    ProcessEntry entry;
    if (m_held->Read(entry) && m_name == entry.name) {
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
  m_held = m_system.Pin(pid);
  return true;
}

#include "proc/process_table.h"

#include <algorithm>
#include <cstring>

#include "proc/system.h"

void ProcessTable::Insert(const ProcessEntry& entry) {
  // The listing comes in ascending pid almost always, so appending is the
  // common case.
  if (m_entries.empty() || m_entries.back().pid < entry.pid) {
    m_entries.push_back(entry);
    return;
  }
  const auto at = std::lower_bound(m_entries.begin(), m_entries.end(), entry.pid,
                                   [](const ProcessEntry& e, int64_t pid) { return e.pid < pid; });
  if (at == m_entries.end() || at->pid != entry.pid) m_entries.insert(at, entry);
}

int64_t updateProcessList(ProcessTable& table, char* ownName, uint64_t size, System& system,
                          const char* onlyName) {
  // Ended children stay listed until collected; collecting them at every
  // read keeps the restarted programs' zombies from piling up.
  system.CollectEndedChildren();
  const int64_t ownPid = system.OwnPid();
  table.Clear();
  // Room for the terminator; a buffer of size 0 takes nothing.
  const size_t copyLength = size == 0 ? 0 : std::min<uint64_t>(size - 1, kProcessNameMax);
  system.ListProcesses([&](const ProcessEntry& entry) {
    if (onlyName == nullptr || std::strcmp(entry.name, onlyName) == 0) table.Insert(entry);
    if (ownName != nullptr && copyLength > 0 && entry.pid == ownPid) {
      const size_t length = strnlen(entry.name, copyLength);
      std::memcpy(ownName, entry.name, length);
      std::memset(ownName + length, 0, copyLength - length);
    }
  });
  return ownPid;
}

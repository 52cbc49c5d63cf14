#ifndef WATCHDOG_PROC_PROCESS_TABLE_H
#define WATCHDOG_PROC_PROCESS_TABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

class System;

/// One row of a process-table snapshot.
struct ProcessEntry {
  int64_t pid;
  char name[512];
  /// When the process started, in clock ticks after boot (0 when unknown):
  /// with the pid, it tells one process from a later one under that pid.
  uint64_t startTime = 0;
};

/// The longest name an entry holds; a longer one is cut to it.
constexpr size_t kProcessNameMax = sizeof(ProcessEntry::name) - 1;

/// A process-table snapshot: entries in ascending pid, at most one per pid.
/// Filled for one name, it holds only the entries that bear it, so that its
/// size does not grow with the process table.
class ProcessTable {
 public:
  void Clear() { m_entries.clear(); }
  /// Adds entry unless its pid is listed already; the entry read first stays.
  void Insert(const ProcessEntry& entry);

  std::vector<ProcessEntry>::const_iterator begin() const { return m_entries.begin(); }
  std::vector<ProcessEntry>::const_iterator end() const { return m_entries.end(); }
  size_t size() const { return m_entries.size(); }

 private:
  std::vector<ProcessEntry> m_entries;
};

/// Fills table from system's process table, first collecting the ended
/// children of this process. Processes that have ended (zombies) are left
/// out; with onlyName, so is every process of another name (onlyName compared
/// in its listed form, ListedForm). When ownName is given, this process's
/// command name is copied into it, at most size - 1 bytes; the caller zeroes
/// the buffer. Gives this process's pid.
int64_t updateProcessList(ProcessTable& table, char* ownName, uint64_t size, System& system,
                          const char* onlyName = nullptr);

#endif

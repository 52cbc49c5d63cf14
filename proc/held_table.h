#ifndef WATCHDOG_PROC_HELD_TABLE_H
#define WATCHDOG_PROC_HELD_TABLE_H

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "proc/process_table.h"

class System;

/// The process table read through the processes' names held open from read
/// to read (System::OpenName): one read of a held name a process, where a
/// full read of the table opens, reads and closes each stat file. The
/// listing is still taken every time, for the processes that started since;
/// a held name whose read fails (its process has gone) is given up, so that a
/// later process under its pid is a new one of the listing, never the old.
/// Beyond what NamesToHold allows, a name is opened, read and closed each
/// time. Where the system tells the pid it gave last (LastPid) and every
/// process is held, the listing is left out: the held names are read, and
/// the pids given since the lookup before the last (ListNewPids), by then
/// made, are looked at. Everything held is closed with the table.
class HeldTable {
 public:
  explicit HeldTable(System& system) : m_system(system) {}
  ~HeldTable() { Release(); }
  HeldTable(const HeldTable&) = delete;
  HeldTable& operator=(const HeldTable&) = delete;

  /// Calls each for every process of the table that bears name (in its
  /// listed form) and has not ended, its entry read whole (ReadEntry), as
  /// ListProcesses would; nothing for the others.
  void ListBearers(std::string_view name, const std::function<void(const ProcessEntry&)>& each);
  /// Fills table as updateProcessList(table, nullptr, 0, system, name) does
  /// (name not null), the table read through the held names; gives this
  /// process's pid.
  int64_t Fill(ProcessTable& table, const char* name);
  /// Closes every name held.
  void Release();
  /// Names held now.
  size_t held() const { return m_held.size(); }

 private:
  // Eight bytes a process: pids and descriptors both fit in 31 bits.
  struct Held {
    int32_t pid;
    int32_t name;
  };

  // Reads the held names, giving up those whose process has gone.
  void ReadHeld(std::string_view name, const std::function<void(int64_t)>& report);
  // The whole listing, each pid read through its held name or met.
  void List(size_t most, std::string_view name, const std::function<void(int64_t)>& report);
  // A process not held: its name opened and read, and held while fewer than
  // most are.
  void Meet(int64_t pid, size_t most, std::string_view name,
            const std::function<void(int64_t)>& report);
  // Drops what was closed, and puts the rest in ascending pid, once each.
  void Settle();

  System& m_system;
  // Ascending pid, but for what was met since the last Settle.
  std::vector<Held> m_held;
  size_t m_open = 0;
  // LastPid at the last lookup and at the one before; whether every process
  // that the lookups met since the last listing is held.
  uint64_t m_mark = 0;
  uint64_t m_markBefore = 0;
  bool m_holdsAll = false;
  // Lookups since the last listing.
  unsigned m_unlisted = 0;
};

#endif

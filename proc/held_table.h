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
/// time. Where the system tells the pid it gave last (LastPid), and it has not
/// moved since a listing that was itself made after it had stopped, no
/// process can have started unlisted, and while every process is held the
/// held names alone are read. Everything held is closed with the table.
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

  // Reads the held names alone, giving up those whose process has gone.
  void ReadHeld(std::string_view name, const std::function<void(int64_t)>& report);

  System& m_system;
  // Ascending pid.
  std::vector<Held> m_held;
  // The last pid given, as the last listing found it; whether it had not
  // moved since the listing before, and whether that listing held every
  // process it listed.
  uint64_t m_lastPid = 0;
  bool m_listedStill = false;
  bool m_holdsAll = false;
};

#endif

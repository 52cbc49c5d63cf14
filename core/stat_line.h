#ifndef WATCHDOG_CORE_STAT_LINE_H
#define WATCHDOG_CORE_STAT_LINE_H

#include <cstdint>
#include <optional>
#include <string_view>

/// The fields of a /proc/<pid>/stat line that the process table uses.
struct StatFields {
  int64_t pid = 0;
  /// Points into the parsed line: everything between the first '(' and the
  /// last ')', so a command name holding spaces or ')' stays whole.
  std::string_view name;
  /// The state letter that follows the name ('R', 'S', 'Z', ...).
  char state = '\0';
  /// When the process started, in clock ticks after boot (the 22nd field);
  /// 0 when the line ends before it. With the pid, it names one process.
  uint64_t startTime = 0;
  /// The threads of its thread group (the 20th field); 0 when the line ends
  /// before it.
  uint64_t threads = 0;
};

/// Parses the head of a stat line: "<pid> (<name>) <state> ...". Gives
/// nothing for a line that does not have that shape or whose pid is not a
/// process id (1 to the largest pid_t).
std::optional<StatFields> ParseStatLine(std::string_view line);

/// True for a process whose whole thread group has ended: a zombie waiting
/// to be collected ('Z') or one being torn down ('X'), with no thread left
/// but itself.
bool HasEnded(const StatFields& fields);

#endif

#ifndef WATCHDOG_STATUS_REPORT_H
#define WATCHDOG_STATUS_REPORT_H

#include <ctime>
#include <string>
#include <vector>

#include "core/status_record.h"

/// A watchdog as its record and the process table show it.
struct Seen {
  StatusRecord record;
  std::string user;      ///< the login name of the record's owner
  std::string watchdog;  ///< the record's file name without ".status"
  /// The pid in the record is still that watchdog's (the same start time).
  bool alive = false;
  /// The program in the record still runs (the same pid and start time),
  /// and when it started, on the wall clock.
  bool programAlive = false;
  time_t programStarted = 0;
  /// When the record was last written (its file's modification time).
  time_t written = 0;
  /// The record's path (or, for a directory that cannot be read, its own).
  std::string file;
  /// Why the record, or the directory, cannot be read; "" when it was read.
  /// The record is then empty.
  std::string unreadable;
};

enum class State {
  Watching,    ///< the watchdog runs and sees its program
  Missing,     ///< the watchdog runs; its program is not seen
  NotRunning,  ///< the watchdog has gone without "die" (or its pid is another's)
  Ended,       ///< the watchdog was ended by "die"
  Stopped,     ///< the watchdog's service was stopped (wdog-status --stopped)
  Unreadable,  ///< its record cannot be read: whether it runs is unknown
};
State StateOf(const Seen& seen);

/// The exit statuses, in the manner of an init script's status action.
constexpr int kAllWatched = 0;
constexpr int kSomeNotRunning = 1;  ///< a watchdog gone without "die": its record remains
constexpr int kNoneFound = 3;       ///< no record, or only of watchdogs ended by "die" or a stop
constexpr int kUnknown = 4;         ///< usage error, or a record that cannot be read
constexpr int kSomeDegraded = 150;  ///< all run, but one has a degraded condition

/// The status for the watchdogs seen: the worst of them, not running first,
/// then unknown. A record that cannot be read (another user's, say, who
/// may put anything there) neither hides a watchdog that has gone nor lets
/// the answer be "all watched".
int ExitStatus(const std::vector<Seen>& seen);

/// "12s", "3m05s", "2h04m", "5d03h".
std::string Duration(time_t seconds);

/// One line for a person, without its newline.
std::string TextLine(const Seen& seen, time_t now);
/// One JSON object, without its newline.
std::string JsonLine(const Seen& seen, time_t now);
/// node_exporter's textfile format for all of them: every metric's HELP and
/// TYPE once, then a sample per watchdog.
std::string Metrics(const std::vector<Seen>& seen, time_t now);

#endif

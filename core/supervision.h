#ifndef WATCHDOG_CORE_SUPERVISION_H
#define WATCHDOG_CORE_SUPERVISION_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>

#include "core/first_line.h"

// A 32-bit time_t reads the clock as -1 from 2038 on, and the system fails
// every status of a file with any time after 2038. On a 32-bit target the
// build must ask for 64 bits (see CMakeLists.txt).
static_assert(sizeof(time_t) >= 8, "time_t must have 64 bits: build with -D_TIME_BITS=64");

/// A heartbeat older than this many seconds fails a cycle.
constexpr int64_t kHeartbeatMaxAge = 60;
/// A watched program not seen for more than this many seconds fails a cycle.
constexpr int64_t kAbsenceMax = 15;
/// One failed cycle more than this in a row restarts the watched program.
constexpr uint16_t kFailedCyclesTolerated = 4;
/// The pause that ends every cycle, a restart's included, so that two starts
/// of the restart command are never closer than this.
constexpr long kCyclePauseMs = 1000;
/// The pause between checks while a program asked to restart exits by itself.
constexpr long kExitWaitPauseMs = 5000;
/// At most this many such pauses: 50 s for the program to exit by itself.
constexpr int kExitWaitPausesMax = 10;

/// What the heartbeat file's status says of it. Any write, truncation, touch,
/// change of attributes or replacement of the file changes it; reading the
/// file does not (the access time is no part of it).
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  timespec modified{};
  timespec changed{};

  /// The later of the modification and status-change times, in wall-clock
  /// seconds.
  time_t WallTime() const;
  bool operator==(const FileStamp& other) const;
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

/// What one cycle saw.
struct Observation {
  int64_t now = 0;  ///< seconds on the steady clock, at the top of the cycle
  time_t wallNow =
      0;  ///< the wall clock then; compared with the file's times in the first cycle only
  std::optional<FileStamp> file;  ///< none when the file's status cannot be taken
  bool running = false;           ///< a process bearing the watched name runs
  HeartbeatCommand command = HeartbeatCommand::None;
};

/// Why the watchdog starts the restart command.
enum class StartCause {
  Absent,     ///< the program has not been seen since the watchdog started
  Vanished,   ///< the program was seen, or started, and then missing too long
  Hung,       ///< the heartbeat was too old
  Requested,  ///< a "restart" line asked for it
};

constexpr size_t kStartCauseCount = 4;

/// The cause's word, as the restart command and the status record get it.
const char* CauseWord(StartCause cause);

/// What a start is told of why it happens.
struct StartReason {
  StartCause cause = StartCause::Absent;
  int64_t heartbeatAge = 0;  ///< whole seconds, at the decision
  uint64_t starts = 0;       ///< starts this watchdog has made, this one included
};

/// What the loop does at the end of a cycle.
enum class Verdict {
  Pause,             ///< nothing to do until the next cycle
  Restart,           ///< restart the watched program now
  RestartAfterWait,  ///< a "restart" line: let the program exit by itself first
  Die,               ///< end the watchdog, leaving the program running
};

/// True when the heartbeat is too old or the program has been missing too
/// long at time now. Ages are signed, so a reference in the future never
/// fails a cycle.
bool CycleFails(int64_t now, int64_t lastHeartbeat, int64_t lastSeen);

/// True when a cycle with this many failures in a row, or with a "restart"
/// line to act on, must restart the watched program.
bool RestartDue(uint16_t failedCycles, bool restartRequested);

/// The supervision loop's memory between cycles and its decisions, without
/// any call to the system: the loop feeds it what each cycle saw.
///
/// Ages are measured on a clock that never steps. The heartbeat counts from
/// the cycle that saw the file change; the wall clock is compared with the
/// file's times only in the first cycle, whose file age (never below 0) seeds
/// the heartbeat, so that a file already stale at start-up fails at once.
struct Supervision {
  int64_t lastHeartbeat = 0;  ///< steady time of the last renewal seen, or of start-up or restart
  int64_t lastSeen = 0;       ///< steady time the program was last seen, or of start-up or restart
  uint16_t failedCycles = 0;
  std::optional<FileStamp> stamp;  ///< the file as the last cycle or restart saw it
  bool started = false;            ///< a first cycle has been judged
  /// The last cycle saw "restart" on the first line.
  bool restartLineShown = false;
  /// A "restart" line was acted on and could not be emptied: it counts again
  /// only after a cycle has seen the first line without it. Touching the file
  /// must not re-arm it, or a program that renews a file the watchdog cannot
  /// empty would be restarted again and again.
  bool restartLineSpent = false;
  /// The program has been seen, or started, since start-up.
  bool seen = false;
  /// Why the last verdict to restart was given, and the heartbeat's age then.
  StartCause cause = StartCause::Absent;
  int64_t heartbeatAge = 0;

  /// Both references at time now, as at start-up.
  explicit Supervision(int64_t now = 0) : lastHeartbeat(now), lastSeen(now) {}

  /// Judges one cycle and gives what to do.
  Verdict Step(const Observation& observation);
  /// After a restart: the restart command was started at startedAt, and the
  /// file looked like afterEmptying once it was emptied (emptied true) or
  /// could not be. The new instance gets its full allowances from then on.
  void Restarted(int64_t startedAt, const std::optional<FileStamp>& afterEmptying, bool emptied);
};

#endif

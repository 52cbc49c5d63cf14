#ifndef WATCHDOG_CORE_STATUS_RECORD_H
#define WATCHDOG_CORE_STATUS_RECORD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/supervision.h"

/// Something that keeps the watchdog from doing all of its job.
enum class Condition {
  NoOwnLock,             ///< no lock of its own: another watchdog of the name may run
  HeartbeatRefused,      ///< the heartbeat file's path or kind is refused
  HeartbeatUncreatable,  ///< the heartbeat file cannot be created
  HeartbeatUnemptiable,  ///< the heartbeat file cannot be emptied
  HeartbeatUnreadable,   ///< the heartbeat file cannot be read
};
constexpr size_t kConditionCount = 5;

/// The condition's word in the status record ("heartbeat-uncreatable").
const char* ConditionWord(Condition condition);

/// Why a condition holds: an errno value, or one of these; 0 when it does not.
constexpr int kReasonOtherUsersStep = -1;     ///< the walk met another user's file
constexpr int kReasonNotOneRegularFile = -2;  ///< not a regular file of one link
constexpr int kReasonOthersMayWrite = -3;     ///< a directory on the way is not kept to one user
using Reasons = std::array<int, kConditionCount>;

/// The reason as text.
std::string ReasonText(int reason);

/// The line that standard error gets when a condition arises: it names the
/// file concerned and the reason, and ends with a newline.
std::string ConditionLine(Condition condition, const std::string& file, int reason);

/// A condition in the record: its word and its reason's text.
struct Degraded {
  std::string condition;
  std::string reason;
  bool operator==(const Degraded& other) const {
    return condition == other.condition && reason == other.reason;
  }
};

/// What a watchdog tells of itself. Times are wall-clock seconds; process
/// start times are the kernel's, in clock ticks after boot, which with the
/// pid tell one process from a later one under that pid.
struct StatusRecord {
  int64_t pid = 0;
  uint64_t pidStart = 0;
  time_t started = 0;
  std::string name;        ///< the watched name
  std::string heartbeat;   ///< the heartbeat file's path, as given
  std::string ownLock;     ///< where its own lock is, or would be
  int64_t programPid = 0;  ///< 0 while no program is seen
  uint64_t programStart = 0;
  /// Since when this program has been seen; with no program, since when none
  /// has been.
  time_t programSince = 0;
  time_t renewed = 0;  ///< the last renewal of the heartbeat seen; 0 for none
  uint64_t starts = 0;
  /// The starts by cause, in the order of StartCause.
  std::array<uint64_t, kStartCauseCount> startsBy{};
  time_t lastStart = 0;
  std::string lastCause;  ///< "" before the first start
  std::vector<Degraded> degraded;
  time_t ended = 0;  ///< when "die" ended it; 0 while it runs
  /// When, its watchdog gone, a stop of its service was marked on it
  /// (wdog-status --stopped); 0 for none.
  time_t stopped = 0;

  bool operator==(const StatusRecord& other) const;
  bool operator!=(const StatusRecord& other) const { return !(*this == other); }
};

/// The record as "key=value" lines, one "degraded=" line per condition. A
/// backslash, a newline or a carriage return in a value is written \\, \n or
/// \r, so that every record line is one line.
std::string FormatStatus(const StatusRecord& record);

/// The record back from that text; none when it is not one (no "pid=" of a
/// number, or a line without "="). Unknown keys are passed over, so that a
/// later writer may add some.
std::optional<StatusRecord> ParseStatus(std::string_view text);

#endif

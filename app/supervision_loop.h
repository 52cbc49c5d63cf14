#ifndef WATCHDOG_APP_SUPERVISION_LOOP_H
#define WATCHDOG_APP_SUPERVISION_LOOP_H

#include <string>

#include "core/status_record.h"
#include "core/supervision.h"
#include "proc/program_watch.h"

class System;

/// A record whose only change is a renewal of the heartbeat is written at
/// most once in this many seconds: a program that renews every second would
/// have it rewritten in every cycle, and a /run on disk (a device without a
/// tmpfs there) flushes each rename.
constexpr int64_t kRenewalRecordSeconds = 10;

/// The supervision loop on a system: each cycle observes, lets Supervision
/// decide, and acts (a pause, a restart, the wait after "restart", the end).
/// It owns what the loop keeps between cycles, seeded from the system's
/// clock when it is made; the real run and the simulator build it alike.
///
/// It keeps the watchdog's status record and writes it through the system
/// whenever something in it has changed, and only then: a cycle in which
/// nothing changed writes nothing (a renewal alone, see
/// kRenewalRecordSeconds). Each condition that arises is said once on
/// standard error, and again only after it has cleared and come back.
class SupervisionLoop {
 public:
  /// The strings must outlive the loop.
  SupervisionLoop(System& system, const std::string& restartCommand,
                  const std::string& heartbeatFile, const std::string& processName);

  /// Where this watchdog's own lock is, and why it has none (0: it has it).
  void OwnLock(const std::string& where, int reason);

  /// One cycle, its closing pause included; false when the watchdog ends.
  bool Cycle();

  const ProgramWatch& watch() const { return m_watch; }
  /// True after the first steady cycle of a stretch of them: one that found
  /// the program running through the process it holds (no scan) and only
  /// paused, after a cycle that did more (the start, a scan, a restart).
  bool settled() const { return m_settled; }
  const StatusRecord& record() const { return m_record; }

 private:
  /// Steady seconds, as the cycle's decisions count them.
  int64_t Now();
  /// The command on the heartbeat file's first line.
  HeartbeatCommand ReadCommand();
  /// Pauses while a program asked to restart exits by itself; false when
  /// "die" was written meanwhile.
  bool WaitForVoluntaryExit();
  /// Kills and starts, telling the start its reason.
  void Restart();
  /// Takes what the cycle saw into the record.
  void Record(const Observation& observation, bool renewed, bool first);
  /// Says each condition that has newly arisen, and puts them in the record.
  void TakeConditions(const Reasons& reasons);
  /// Writes the record if it has changed since it was last written.
  void WriteIfChanged();
  template <class T>
  void Set(T& field, const T& value) {
    if (field == value) return;
    field = value;
    m_changed = true;
  }

  System& m_system;
  const std::string& m_restartCommand;
  const std::string& m_heartbeatFile;
  const std::string& m_processName;
  ProgramWatch m_watch;
  Supervision m_supervision;
  StatusRecord m_record;
  bool m_changed = true;
  bool m_steady = false;
  bool m_settled = false;
  bool m_renewalUnwritten = false;
  int64_t m_writtenAt = 0;  // steady seconds
  Reasons m_reasons{};
  int m_ownLockReason = 0;
};

#endif

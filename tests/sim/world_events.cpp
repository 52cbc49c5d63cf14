/*
 * Moves the simulated world on by itself. AdvanceTo looks for the earliest thing due, among the
 * world's next event, a pending "die" line and the times kept in each process, sets the clock to
 * it and lets it happen, until nothing more is due by the wanted time. A process's turn goes
 * through Act, which ends, launches or renews it; the other events go through ActOnWorld. Whatever
 * spawns or ends a process may move the table's entries, so the code keeps a pid or serial across
 * such calls and looks the process up again.
 */
#include <algorithm>
#include <iterator>

#include "tests/sim/checker.h"
#include "tests/sim/world.h"

// What happens in the simulated world by itself: the watched program's
// instances and their launchers, decoys, the file and the wall clock.
namespace sim {

namespace {

// The meaning is stated beside the bytes instead of being parsed from them, so the world's word
// for it does not depend on the code under test.
struct Variant {
  std::string bytes;
  HeartbeatCommand meant;
};

std::string Utf16(const std::string& text, bool big) {
  std::string out = big ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
  // Holds for ASCII text only, where the second byte of each unit is zero: "die" big-endian
  // becomes FE FF 00 64 00 69 00 65. The braces matter, since parentheses would select the
  // constructor that takes a count and a character.
  for (char c : text) out += big ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

std::string Utf32(const std::string& text) {
  // The length is given because the mark itself contains zero bytes, at which a plain C string
  // would end.
  std::string out("\xFF\xFE\0\0", 4);
  for (char c : text) out += std::string{c, '\0', '\0', '\0'};
  return out;
}

// First lines as programs write them: the commands with and without a
// byte-order mark and line end, and lines that are no command.
const std::vector<Variant>& Variants() {
  using C = HeartbeatCommand;
  // Built once on first use, even when two threads run seeds side by side. In the UTF-8 variant of
  // "die" the mark is a literal of its own, because d is a hex digit and would be read into the
  // escape before it; the r of "restart" is not.
  static const std::vector<Variant> kVariants = {
      {"restart", C::Restart},
      {"restart\n", C::Restart},
      {"restart\r\nalive\n", C::Restart},
      {"restart\rmore", C::Restart},
      {"\xEF\xBB\xBFrestart\n", C::Restart},
      {Utf16("restart\n", false), C::Restart},
      {Utf16("restart", true), C::Restart},
      {Utf32("restart\n"), C::Restart},
      {"die", C::Die},
      {"die\n", C::Die},
      {"\xEF\xBB\xBF"
       "die\r\n",
       C::Die},
      {Utf16("die\n", true), C::Die},
      {Utf32("die"), C::Die},
      {"alive\n", C::None},
      {"Restart\n", C::None},
      {"restart now\n", C::None},
      {" die\n", C::None},
      {"\nrestart\n", C::None},
      {"", C::None},
  };
  return kVariants;
}

// None equals the watched name: they are shorter or longer by one character, a trailing space in
// one case, or quite different. A match by prefix or after trimming would take some of them for
// the program.
const char* const kDecoyNames[] = {"wdt-sim-pro", "wdt-sim-prog2", "wdt-sim-prog ", "wdt-sim-progg",
                                   "wdog"};

}  // namespace

// Serves a fresh process as well as a launcher that execs. The latter keeps its pid, serial and
// child flag: a pin on the launcher now holds the program, and no new serial tells of it, only the
// new name.
void World::StartProgram(Process& program) {
  program.kind = Process::Kind::Program;
  program.name = kWatchedName;
  program.renewEveryMs = Chance(0.5) ? Draw(200, 3 * kSecond) : Draw(3 * kSecond, 30 * kSecond);
  program.renewByWrite = Chance(0.3);
  program.obeysRestart = Chance(0.6);
  program.exitAfterRestartMs = Draw(0, 60 * kSecond);
  program.stubbornMs = Chance(0.15) ? Draw(1, 15 * kSecond) : 0;
  program.nextMs = m_now + Draw(0, program.renewEveryMs);
  // Its fate: renewing until something happens to it.
  program.dieAt = INT64_MAX;
  program.hung = false;
  program.fateAt =
      m_now +
      static_cast<int64_t>(std::exponential_distribution<double>(1.0 / (2.0 * kHour))(m_random));
  // Has to come last: the workers' spawns may move the table, and program must not be used after
  // that.
  if (Chance(0.25)) Prefork(program);
}

void World::Prefork(Process& program) {
  const uint64_t master = program.serial;
  m_checker.Note("program starts its workers", program.pid);
  // Now and then the pid counter wraps just after the server's start, as on
  // a device up for months: its workers then bear lower pids than it does,
  // and a terminate pass in ascending pid meets them before it.
  if (Chance(0.6)) WrapPidCounter();
  for (int64_t workers = Draw(2, 8); workers > 0; --workers) SpawnWorker(master);
}

void World::SpawnWorker(uint64_t master) {
  const Process* server = Find(master);
  const bool supervised = server != nullptr && server->kind == Process::Kind::Supervisor;
  Process& worker = Spawn(Process::Kind::Worker, kWatchedName, false, INT64_MAX);
  worker.master = master;
  // A worker has no action, fate or end of its own, all three staying at INT64_MAX: only a kill
  // ends it, and End then has a living master start the next.
  worker.hung = true;
  // Stuck in the kernel (a dead mount, say), the kill's whole wait long.
  if (supervised && Chance(0.5)) worker.stubbornMs = Draw(10 * kSecond + 100, 15 * kSecond);
}

void World::StartSupervisor() {
  Process& supervisor = Spawn(Process::Kind::Supervisor, "wdt-sim-sv", false, INT64_MAX);
  m_checker.Note("a supervisor of another name starts workers under the name", supervisor.pid);
  supervisor.dieAt = m_now + Draw(kSecond, 10 * 60 * kSecond);
  const uint64_t master = supervisor.serial;
  for (int64_t workers = Draw(1, 3); workers > 0; --workers) SpawnWorker(master);
}

void World::Launch(Process& launcher) {
  const int64_t mode = Draw(0, 19);
  if (mode < 9) {  // the launcher execs the program: the same pid, a new name
    m_checker.Note("launcher execs", launcher.pid);
    StartProgram(launcher);
  } else if (mode < 18) {  // it starts the program in the background and ends
    const int64_t pid = launcher.pid;
    m_checker.Note("launcher forks", pid);
    // The spawn may move the launcher's entry, hence the new lookup by pid below. This program is
    // no child of the watchdog, unlike one that the launcher execs into.
    StartProgram(Spawn(Process::Kind::Program, kWatchedName, false, m_now));
    End(*FindPid(pid));
  } else {  // the program cannot be run
    m_checker.Note("launcher fails", launcher.pid);
    End(launcher);
  }
}

void World::Act(Process& process) {
  if (process.ended) {  // a neglected zombie, collected by its parent at last
    Remove(process.serial);
    return;
  }
  if (process.dieAt <= m_now) {
    End(process);
    return;
  }
  if (process.killed) return;
  switch (process.kind) {
    case Process::Kind::Launcher:
      Launch(process);
      return;
    case Process::Kind::Decoy:
      End(process);
      return;
    case Process::Kind::Watchdog:
    case Process::Kind::Worker:
    case Process::Kind::Supervisor:
      return;
    case Process::Kind::Program:
      break;
  }
  const int64_t pid = process.pid;
  if (process.fateAt <= m_now && process.name == kWatchedName && !MeetFate(process)) return;
  // MeetFate may have spawned a process and moved this one's entry, but when it returns true the
  // process still exists under the same pid.
  Process& program = *FindPid(pid);
  if (program.hung) return;
  // A write replaces the content, so it wipes out a command that the watchdog has not read yet; a
  // touch leaves it in place.
  if (program.renewByWrite) {
    Write("alive\n", HeartbeatCommand::None);
  } else {
    Touch();
  }
  program.nextMs = m_now + program.renewEveryMs;
}

bool World::MeetFate(Process& process) {
  const int64_t pid = process.pid;
  process.fateAt = INT64_MAX;
  // Of 100 draws, 25 hang the program, 25 end it, 10 rename it, 10 fork a child, 25 write a
  // restart line and 5 a "die" line. After the first three it renews no more; after the others it
  // gets a new fate within two hours.
  const int64_t fate = Draw(0, 99);
  if (fate < 25) {
    m_checker.Note("program hangs", pid);
    process.hung = true;
    process.nextMs = INT64_MAX;
    return false;
  }
  if (fate < 50) {
    End(process);
    return false;
  }
  if (fate < 60) {
    m_checker.Note("program renames itself", pid);
    process.name = "wdt-sim-other";
    process.nextMs = INT64_MAX;
    process.dieAt = m_now + Draw(0, kHour);
    return false;
  }
  if (fate < 70) {
    m_checker.Note("program forks a same-named child", pid);
    Process& forked = Spawn(Process::Kind::Program, kWatchedName, false, INT64_MAX);
    forked.hung = true;
    forked.dieAt = m_now + Draw(kSecond, 120 * kSecond);
  } else {
    WriteCommand(fate < 95 ? HeartbeatCommand::Restart : HeartbeatCommand::Die);
  }
  FindPid(pid)->fateAt = m_now + Draw(0, 2 * kHour);
  return true;
}

void World::SpawnDecoy(int64_t endsAt) {
  Spawn(Process::Kind::Decoy, kDecoyNames[Draw(0, std::size(kDecoyNames) - 1)], false, endsAt);
}

void World::WriteCommand(HeartbeatCommand command) {
  const std::vector<Variant>& variants = Variants();
  std::vector<const Variant*> fitting;
  for (const Variant& v : variants) {
    if (v.meant == command || (command == HeartbeatCommand::None && Chance(0.1)))
      fitting.push_back(&v);
  }
  if (fitting.empty()) fitting.push_back(&variants.back());
  const Variant& chosen = *fitting[Draw(0, static_cast<int64_t>(fitting.size()) - 1)];
  // Asked for None, the choice above still lets each command variant in one time in ten, so the
  // line may turn out to be a command. Write is therefore told what the chosen bytes mean, not
  // what was asked for.
  Write(chosen.bytes, chosen.meant);
  if (command == HeartbeatCommand::Restart) ProgramsSeeRestart();
}

void World::ProgramsSeeRestart() {
  for (Process& p : m_processes) {
    if (p.kind == Process::Kind::Program && !p.ended && !p.hung && p.obeysRestart) {
      // The earlier end stands: with 20000 ms to exit, a restart line at 100000 sets 120000, and
      // another at 110000 does not put it off to 130000.
      p.dieAt = std::min(p.dieAt, m_now + p.exitAfterRestartMs);
    }
  }
  // "die" written meanwhile, now and then.
  if (Chance(0.2)) m_dieWriteAt = std::min(m_dieWriteAt, m_now + Draw(0, 55 * kSecond));
}

void World::Write(const std::string& content, HeartbeatCommand meant) {
  if (m_file.kind == HeartbeatFile::Kind::Uncreatable) return;
  if (m_file.kind == HeartbeatFile::Kind::Missing) {
    m_file.kind = HeartbeatFile::Kind::Regular;
    m_file.inode = m_nextInode++;
  }
  m_file.content = content;
  m_file.meant = meant;
  ++m_file.version;
  m_file.changedWall = WallSeconds();
  m_checker.FileChanged();
  m_checker.Renewed();
  if (meant != HeartbeatCommand::None) m_checker.CommandWritten(meant);
}

void World::Touch() {
  if (!m_file.Exists()) {
    Write("", HeartbeatCommand::None);
    return;
  }
  ++m_file.version;
  m_file.changedWall = WallSeconds();
  m_checker.Renewed();
}

void World::WatchdogEnded() {
  // Has to come before the flags are cleared: a zombie that is no longer a child would have its
  // reapAt at INT64_MAX and nobody left to remove it.
  CollectEndedChildren();
  for (Process& p : m_processes) p.child = false;
}

void World::ClearDie() {
  if (m_file.Exists() && m_file.meant == HeartbeatCommand::Die)
    Write("alive\n", HeartbeatCommand::None);
}

void World::ActOnWorld() {
  m_nextWorldMs = m_now + Draw(kSecond, kHour / 2);
  const int64_t what = Draw(0, 99);
  if (what < 15) {
    const int64_t step = Draw(1, 30 * 86400);
    m_wallOffset += Chance(0.5) ? step : -step;
    m_checker.Note("wall clock steps");
  } else if (what < 35) {
    using K = HeartbeatFile::Kind;
    const K kinds[] = {K::Regular, K::Regular, K::Link, K::Missing, K::Uncreatable};
    m_file.kind = kinds[Draw(0, 4)];
    m_file.inode = m_nextInode++;
    ++m_file.version;
    m_file.changedWall = WallSeconds();
    if (!m_file.Exists()) {
      m_file.content.clear();
      m_file.meant = HeartbeatCommand::None;
    }
    m_checker.FileChanged();
    m_checker.Note(m_file.kind == K::Link ? "file becomes a link" : "file replaced");
    if (m_file.Exists()) m_checker.Renewed();
  } else if (what < 55) {
    WriteCommand(Chance(0.3) ? HeartbeatCommand::Die : HeartbeatCommand::Restart);
  } else if (what < 60) {
    WriteCommand(HeartbeatCommand::None);
  } else if (what < 80) {
    SpawnDecoy(m_now + Draw(kSecond, kHour));
  } else if (what < 85) {
    StartSupervisor();
  } else if (what < 95) {
    m_checker.Note("a same-named process is started by hand");
    StartProgram(Spawn(Process::Kind::Program, kWatchedName, false, m_now));
  } else {
    m_checker.Note("another user starts a same-named process");
    Process& foreign = Spawn(Process::Kind::Program, kWatchedName, false, INT64_MAX);
    foreign.foreign = true;
    foreign.hung = true;
    // Signals to it are refused and it has no other action, so this time, 1 s to 15 min away, is
    // what ends it.
    foreign.dieAt = m_now + Draw(kSecond, kHour / 4);
  }
}

void World::AdvanceTo(int64_t ms) {
  for (;;) {
    int64_t next = m_nextWorldMs;
    uint64_t serial = 0;
    for (const Process& p : m_processes) {
      if (p.ended) {
        if (p.reapAt < next) {
          next = p.reapAt;
          serial = p.serial;
        }
        continue;
      }
      const int64_t due = p.killed ? p.dieAt : std::min({p.nextMs, p.dieAt, p.fateAt});
      if (due < next) {
        next = due;
        serial = p.serial;
      }
    }
    if (m_dieWriteAt < next) {
      next = m_dieWriteAt;
      serial = 0;
    }
    if (next > ms) break;
    m_now = next;
    // On a tie with the world's event the "die" line goes first and the event follows on the next
    // round; on a tie with a process, serial is not 0 and the process goes first. Each branch has
    // to move its own due time on, or the same thing would be picked for ever.
    if (next == m_dieWriteAt && serial == 0) {
      m_dieWriteAt = INT64_MAX;
      WriteCommand(HeartbeatCommand::Die);
    } else if (serial == 0) {
      ActOnWorld();
    } else {
      Act(*Find(serial));
    }
  }
  // Things due at ms itself have happened by now. A caller must not pass a time before now, or the
  // clock would run back.
  m_now = ms;
}

time_t World::WallSeconds() { return m_now / kSecond + m_wallOffset; }

}  // namespace sim

#include "proc/held_table.h"

#include <algorithm>

#include "core/stat_line.h"
#include "proc/system.h"

namespace {

// Marks a held name that this listing has read; cleared once it is done.
// The names that the systems give stay far below it.
constexpr int32_t kRead = 1 << 30;
// A held name closed during this listing, dropped once it is done.
constexpr int32_t kClosed = -1;
// The listing is taken at least every so many lookups. A process is made
// within microseconds of its pid being given, but a forking thread starved
// of the CPU on a loaded machine can take longer between the two than the
// two lookups' marks cover; it is then met here, seconds late, rather than
// never.
constexpr unsigned kListAtLeastEvery = 10;

}  // namespace

void HeldTable::ListBearers(std::string_view name,
                            const std::function<void(const ProcessEntry&)>& each) {
  // The name alone says nothing of an end: a zombie still reads its own.
  // Only a process that bears it is read whole, rarely.
  const auto report = [&](int64_t pid) {
    ProcessEntry entry;
    if (m_system.ReadEntry(pid, entry) && name == entry.name) each(entry);
  };
  // A process is made some time after its pid is given, so a look after the
  // mark moved may miss one: the pids given since the lookup before the
  // last are looked at, by then made.
  const uint64_t lastPid = m_system.LastPid();
  const uint64_t since = m_markBefore;
  m_markBefore = m_mark;
  m_mark = lastPid;
  const size_t most = m_system.NamesToHold();
  if (m_holdsAll && since != 0 && lastPid != 0 && ++m_unlisted < kListAtLeastEvery) {
    ReadHeld(name, report);
    // A held one that has gone was given up above: a process under its pid
    // since is a new one here.
    const size_t held = m_held.size();
    const bool told = m_system.ListNewPids(since, lastPid, held, [&](int64_t pid) {
      const auto end = m_held.begin() + static_cast<ptrdiff_t>(held);
      const auto at = std::lower_bound(m_held.begin(), end, pid,
                                       [](const Held& h, int64_t p) { return h.pid < p; });
      if (at == end || at->pid != pid) Meet(pid, most, name, report);
    });
    Settle();
    if (told) return;
  }
  List(most, name, report);
}

void HeldTable::Meet(int64_t pid, size_t most, std::string_view name,
                     const std::function<void(int64_t)>& report) {
  const int opened = m_system.OpenName(pid);
  if (opened < 0) return;
  ProcessName read;
  if (!m_system.ReadName(opened, read)) {
    m_system.CloseName(opened);
    return;
  }
  if (m_open < most) {
    m_held.push_back({static_cast<int32_t>(pid), opened | kRead});
    ++m_open;
  } else {
    m_system.CloseName(opened);
    m_holdsAll = false;
  }
  if (read.view() == name) report(pid);
}

void HeldTable::List(size_t most, std::string_view name,
                     const std::function<void(int64_t)>& report) {
  // Only these are searched: the names held before this listing, in
  // ascending pid. The ones opened during it are appended.
  const size_t before = m_held.size();
  m_open = before;
  m_holdsAll = true;
  m_unlisted = 0;
  ProcessName read;
  m_system.ListPids([&](int64_t pid) {
    const auto end = m_held.begin() + static_cast<ptrdiff_t>(before);
    const auto at = std::lower_bound(m_held.begin(), end, pid,
                                     [](const Held& held, int64_t p) { return held.pid < p; });
    if (at != end && at->pid == pid) {
      // A pid listed twice in one listing: what was read first stands.
      if (at->name != kClosed && (at->name & kRead) != 0) return;
      if (at->name != kClosed && m_system.ReadName(at->name, read)) {
        at->name |= kRead;
        if (read.view() == name) report(pid);
        return;
      }
      // Its process has gone: what is listed there now is another one's.
      if (at->name != kClosed) {
        m_system.CloseName(at->name);
        at->name = kClosed;
        --m_open;
      }
    }
    Meet(pid, most, name, report);
  });
  // What the listing no longer shows has gone.
  for (Held& held : m_held) {
    if (held.name != kClosed && (held.name & kRead) == 0) {
      m_system.CloseName(held.name);
      held.name = kClosed;
    }
  }
  Settle();
}

void HeldTable::Settle() {
  size_t kept = 0;
  for (Held held : m_held) {
    if (held.name == kClosed) continue;
    held.name &= ~kRead;
    m_held[kept++] = held;
  }
  m_held.resize(kept);
  const auto byPid = [](const Held& a, const Held& b) { return a.pid < b.pid; };
  if (!std::is_sorted(m_held.begin(), m_held.end(), byPid)) {
    std::sort(m_held.begin(), m_held.end(), byPid);
  }
  // A pid met twice while not yet held was opened twice.
  kept = 0;
  for (const Held& held : m_held) {
    if (kept > 0 && m_held[kept - 1].pid == held.pid) {
      m_system.CloseName(held.name);
      continue;
    }
    m_held[kept++] = held;
  }
  m_held.resize(kept);
  m_open = kept;
}

void HeldTable::ReadHeld(std::string_view name, const std::function<void(int64_t)>& report) {
  ProcessName read;
  size_t kept = 0;
  for (const Held& held : m_held) {
    if (!m_system.ReadName(held.name, read)) {
      m_system.CloseName(held.name);
      continue;
    }
    if (read.view() == name) report(held.pid);
    m_held[kept++] = held;
  }
  m_held.resize(kept);
  m_open = kept;
}

int64_t HeldTable::Fill(ProcessTable& table, const char* name) {
  // As updateProcessList does.
  m_system.CollectEndedChildren();
  const int64_t ownPid = m_system.OwnPid();
  table.Clear();
  ListBearers(ListedForm(name), [&](const ProcessEntry& entry) { table.Insert(entry); });
  return ownPid;
}

void HeldTable::Release() {
  for (const Held& held : m_held) m_system.CloseName(held.name);
  m_held.clear();
  m_held.shrink_to_fit();
  m_open = 0;
  m_mark = 0;
  m_markBefore = 0;
  m_holdsAll = false;
  m_unlisted = 0;
}

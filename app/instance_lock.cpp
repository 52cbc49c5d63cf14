#include "app/instance_lock.h"

// The single-instance header needs the framework's settings before it.
#include <wx/defs.h>
#include <wx/log.h>
#include <wx/snglinst.h>
#include <wx/strconv.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux/clock.h"
#include "linux/framework_lock.h"
#include "linux/own_lock.h"
#include "linux/stale_lock.h"

namespace {

/// Tries with the framework's checker; the last one reports why it failed.
constexpr int kLockAttempts = 4;
constexpr long kLockRetryPauseMs = 20;

// The framework names its lock file through this converter. One that keeps
// the bytes of no encoding apart gives them back exactly, whatever the
// locale; the framework's own would turn them into others.
void UseExactFileNames() {
  static wxMBConvUTF8 exact(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
  wxConvFileName = &exact;
}

// A checker that does not hold the file at the path must never be destroyed:
// its destructor removes whatever file the path names by then, another
// watchdog's lock perhaps. Kept here, it stays reachable to leak checkers.
void Abandon(std::unique_ptr<wxSingleInstanceChecker> checker) {
  static auto* const abandoned = new std::vector<wxSingleInstanceChecker*>;
  abandoned->push_back(checker.release());
}

// The lock at the path in kLockDirectory, the one that callers look at.
InstanceLock TakeSharedLock(const std::string& name,
                            std::unique_ptr<wxSingleInstanceChecker>& checker) {
  UseExactFileNames();
  const std::string path = std::string(kLockDirectory) + "/" + name;
  const wxString checkerName(name.c_str(), *wxConvFileName);
  int kept = -1;
  for (int attempt = 1;; ++attempt) {
    if (HolderOf(path.c_str(), kept) == LockHolder::Another) return InstanceLock::AnotherRuns;
    RemoveStaleLock(path.c_str());
    auto candidate = std::make_unique<wxSingleInstanceChecker>();
    const bool last = attempt >= kLockAttempts;
    {
      // An earlier attempt may meet another start halfway through its own:
      // only the last one reports why no lock could be had.
      std::optional<wxLogNull> quiet;
      if (!last) quiet.emplace();
      candidate->Create(checkerName, kLockDirectory);
    }
    // The checker cannot tell whether it holds the file at the path: another
    // start may have removed the file it created before it locked it.
    const LockHolder holder = HolderOf(path.c_str(), kept);
    if (holder == LockHolder::This) {
      checker = std::move(candidate);
      return InstanceLock::Held;
    }
    Abandon(std::move(candidate));
    if (holder == LockHolder::Another) return InstanceLock::AnotherRuns;
    if (last) return InstanceLock::Unavailable;
    if (holder == LockHolder::Foreign || holder == LockHolder::Unknown ||
        !CanMakeLockIn(kLockDirectory)) {
      attempt = kLockAttempts - 1;  // no lock to be had: on to the attempt that says why
    } else {
      kernel::Pause(kLockRetryPauseMs);
    }
  }
}

}  // namespace

std::string LockName(std::string_view executable, std::string_view login) {
  const size_t slash = executable.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? executable : executable.substr(slash + 1);
  // A leading dot starts a hidden file's name, not an extension.
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name) + std::string(login);
}

InstanceLock TakeInstanceLock(const std::string& name,
                              std::unique_ptr<wxSingleInstanceChecker>& checker,
                              int* ownLockReason) {
  const OwnLock own = TakeOwnLock(name, ownLockReason);
  if (own == OwnLock::AnotherRuns) return InstanceLock::AnotherRuns;
  const InstanceLock shared = TakeSharedLock(name, checker);
  if (own == OwnLock::Held && shared == InstanceLock::Unavailable) return InstanceLock::OwnOnly;
  return shared;
}

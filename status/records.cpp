#include "status/records.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "linux/linux_system.h"
#include "linux/own_lock_directory.h"
#include "linux/status_file.h"

namespace {

constexpr size_t kRecordMax = 64 * 1024;

// The directory, walked without following a link, each step kept to uid.
// -1 when it is missing (errno ENOENT) or not trusted.
int OpenRecordDirectory(const RecordDirectory& place) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int dir = open("/", kFlags);
  for (size_t i = 0;; ++i) {
    struct stat found;
    if (dir < 0) return -1;
    if (fstat(dir, &found) != 0 || !KeepsOthersOut(found, place.uid)) {
      close(dir);
      errno = EPERM;
      return -1;
    }
    if (i == place.components.size()) return dir;
    const int next = openat(dir, place.components[i].c_str(), kFlags);
    close(dir);
    dir = next;
  }
}

bool ReadRecord(int dir, const char* name, uid_t uid, std::string& text, time_t& written) {
  const Descriptor fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status;
  if (fd.get() < 0 || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != uid || status.st_nlink != 1) {
    return false;
  }
  char buffer[kRecordMax];
  ssize_t got;
  do {
    got = read(fd.get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return false;
  text.assign(buffer, static_cast<size_t>(got));
  written = status.st_mtim.tv_sec;
  return true;
}

std::string LoginOf(uid_t uid) {
  const passwd* user = getpwuid(uid);
  return user != nullptr ? user->pw_name : std::to_string(uid);
}

// The wall-clock time of boot, which turns a start time in ticks into one
// on the wall clock.
time_t BootTime() {
  FILE* stat = fopen("/proc/stat", "re");
  if (stat == nullptr) return 0;
  char line[256];
  long long boot = 0;
  while (fgets(line, sizeof line, stat) != nullptr) {
    if (sscanf(line, "btime %lld", &boot) == 1) break;
  }
  fclose(stat);
  return static_cast<time_t>(boot);
}

bool SameProcess(LinuxSystem& system, int64_t pid, uint64_t started) {
  ProcessEntry entry;
  return pid > 0 && system.ReadEntry(pid, entry) && entry.startTime == started;
}

}  // namespace

std::vector<RecordDirectory> RecordDirectories(uid_t euid) {
  std::vector<RecordDirectory> places{{euid, StatusDirectory(euid)}};
  if (euid != 0) return places;
  DIR* users = opendir("/run/user");
  if (users == nullptr) return places;
  std::vector<uid_t> uids;
  while (const dirent* entry = readdir(users)) {
    char* end = nullptr;
    const unsigned long uid = std::strtoul(entry->d_name, &end, 10);
    if (entry->d_name[0] != '\0' && *end == '\0' && uid != 0)
      uids.push_back(static_cast<uid_t>(uid));
  }
  closedir(users);
  std::sort(uids.begin(), uids.end());
  for (const uid_t uid : uids) places.push_back({uid, StatusDirectory(uid)});
  return places;
}

bool ReadRecords(const RecordDirectory& place, LinuxSystem& system, std::vector<Seen>& seen) {
  const int dir = OpenRecordDirectory(place);
  if (dir < 0) return errno == ENOENT;
  DIR* listing = fdopendir(dir);
  if (listing == nullptr) {
    close(dir);
    return false;
  }
  static const time_t boot = BootTime();
  const long ticks = sysconf(_SC_CLK_TCK);
  const std::string user = LoginOf(place.uid);
  const std::string_view suffix = kStatusSuffix;
  std::vector<Seen> found;
  bool good = true;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
      continue;
    std::string text;
    Seen s;
    std::optional<StatusRecord> record;
    if (!ReadRecord(dirfd(listing), entry->d_name, place.uid, text, s.written) ||
        !(record = ParseStatus(text))) {
      good = false;
      continue;
    }
    s.record = std::move(*record);
    s.user = user;
    s.watchdog = std::string(name.substr(0, name.size() - suffix.size()));
    s.alive = SameProcess(system, s.record.pid, s.record.pidStart);
    s.programAlive = s.alive && SameProcess(system, s.record.programPid, s.record.programStart);
    if (ticks > 0) s.programStarted = boot + static_cast<time_t>(s.record.programStart / ticks);
    found.push_back(std::move(s));
  }
  closedir(listing);
  std::sort(found.begin(), found.end(),
            [](const Seen& a, const Seen& b) { return a.watchdog < b.watchdog; });
  for (Seen& s : found) seen.push_back(std::move(s));
  return good;
}

/*
 * Collects status records into Seen values and judges each against the process table.
 * RecordDirectories names the places, and ReadRecords opens each one step by step, reads the files
 * with the status suffix, parses them and asks whether the watchdog and its program still run.
 * What cannot be read becomes an entry with a reason, so it shows in the output. Directories and
 * files are checked through open descriptors, so what was checked is also what is read.
 */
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
  // The directory in hand is checked before it is returned or stepped from, so two components mean
  // three checks, "/" being the first.
  for (size_t i = 0;; ++i) {
    struct stat found;
    if (dir < 0) return -1;
    if (fstat(dir, &found) != 0 || !KeepsOthersOut(found, place.uid)) {
      close(dir);
      // Set after close, which may change errno. ReadRecords knows the refusal by this value and
      // words it differently from other errors.
      errno = EPERM;
      return -1;
    }
    if (i == place.components.size()) return dir;
    const int next = openat(dir, place.components[i].c_str(), kFlags);
    close(dir);
    dir = next;
  }
}

// A uid without an account is shown as its number.
std::string LoginOf(uid_t uid) {
  const passwd* user = getpwuid(uid);
  return user != nullptr ? user->pw_name : std::to_string(uid);
}

// The wall-clock time of boot, which turns a start time in ticks into one
// on the wall clock.
time_t BootTime() {
  // Gives 0 when the file cannot be opened or has no btime line. Lines longer than the buffer
  // arrive in pieces, and each piece is tried.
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

}  // namespace

// The record name in dir, or why it cannot be taken as uid's record: only a
// regular file of uid's with one link, of at most kRecordMax, is read. It is
// looked at before it is opened, so that nothing else (a device, a FIFO) is
// ever opened, and again once open, so that nothing swapped in meanwhile is
// read.
std::string ReadRecord(int dir, const char* name, uid_t uid, std::string& text, time_t& written) {
  const auto why = [&](const struct stat& status) -> std::string {
    if (S_ISLNK(status.st_mode)) return "a symbolic link";
    if (!S_ISREG(status.st_mode)) return "not a regular file";
    if (status.st_uid != uid) return "a file of uid " + std::to_string(status.st_uid);
    if (status.st_nlink != 1) return "a file of " + std::to_string(status.st_nlink) + " links";
    if (status.st_size > static_cast<off_t>(kRecordMax)) return "larger than 64 KiB";
    return "";
  };
  struct stat before;
  if (fstatat(dir, name, &before, AT_SYMLINK_NOFOLLOW) != 0) return std::strerror(errno);
  if (std::string refused = why(before); !refused.empty()) return refused;
  // Should the file be swapped after the look above, O_NOFOLLOW makes the open fail on a link and
  // O_NONBLOCK keeps it from waiting on a FIFO.
  const Descriptor fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status;
  if (fd.get() < 0 || fstat(fd.get(), &status) != 0) return std::strerror(errno);
  // Inode and device together name one file, so a difference means that another file now has the
  // name.
  if (status.st_ino != before.st_ino || status.st_dev != before.st_dev)
    return "replaced while read";
  // The same file may have changed since the first look, for example gained a link or grown.
  if (std::string refused = why(status); !refused.empty()) return refused;
  // One more byte than a record may hold tells one that grew.
  static char buffer[kRecordMax + 1];
  // A read may give less than was asked for, so the loop goes on until the end of the file or a
  // full buffer. 65536 bytes are accepted, 65537 refused.
  size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t part = read(fd.get(), buffer + got, sizeof buffer - got);
    if (part < 0 && errno == EINTR) continue;
    if (part < 0) return std::strerror(errno);
    if (part == 0) break;
    got += static_cast<size_t>(part);
  }
  if (got > kRecordMax) return "larger than 64 KiB";
  text.assign(buffer, got);
  written = status.st_mtim.tv_sec;
  return "";
}

// A pid alone may have passed to a later process; the start time tells the two apart. A process
// that has ended counts as gone even while still listed, because ReadEntry refuses it.
bool SameProcess(LinuxSystem& system, int64_t pid, uint64_t started) {
  ProcessEntry entry;
  return pid > 0 && system.ReadEntry(pid, entry) && entry.startTime == started;
}

std::vector<RecordDirectory> RecordDirectories(uid_t euid) {
  std::vector<RecordDirectory> places{{euid, StatusDirectory(euid)}};
  if (euid != 0) return places;
  DIR* users = opendir("/run/user");
  if (users == nullptr) return places;
  std::vector<uid_t> uids;
  while (const dirent* entry = readdir(users)) {
    char* end = nullptr;
    const unsigned long uid = std::strtoul(entry->d_name, &end, 10);
    // Only names that are numbers to their last character count, which drops "." and "..". Uid 0
    // is left out because it is already the first place.
    if (entry->d_name[0] != '\0' && *end == '\0' && uid != 0)
      uids.push_back(static_cast<uid_t>(uid));
  }
  closedir(users);
  // readdir promises no order; sorting keeps the output the same from run to run.
  std::sort(uids.begin(), uids.end());
  for (const uid_t uid : uids) places.push_back({uid, StatusDirectory(uid)});
  return places;
}

void ReadRecords(const RecordDirectory& place, LinuxSystem& system, std::vector<Seen>& seen) {
  const std::string user = LoginOf(place.uid);
  std::string path;
  for (const std::string& component : place.components) path += "/" + component;
  const auto unreadable = [&](std::string file, std::string watchdog, std::string why) {
    Seen s;
    s.user = user;
    s.file = std::move(file);
    s.watchdog = std::move(watchdog);
    s.unreadable = std::move(why);
    return s;
  };
  const int dir = OpenRecordDirectory(place);
  if (dir < 0) {
    // A user without the directory has simply run no watchdog, so nothing is added.
    if (errno == ENOENT) return;
    seen.push_back(unreadable(path, "",
                              errno == EPERM ? "a directory on its way is another user's, or "
                                               "others may write it"
                                             : std::strerror(errno)));
    return;
  }
  // From here the listing owns dir and closedir closes it. Only when fdopendir fails must dir be
  // closed by hand.
  DIR* listing = fdopendir(dir);
  if (listing == nullptr) {
    seen.push_back(unreadable(path, "", std::strerror(errno)));
    close(dir);
    return;
  }
  static const time_t boot = BootTime();
  const long ticks = sysconf(_SC_CLK_TCK);
  const std::string_view suffix = kStatusSuffix;
  std::vector<Seen> found;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    // The <= also skips a file named by the suffix alone, which would leave an empty watchdog
    // name.
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
      continue;
    const std::string watchdog(name.substr(0, name.size() - suffix.size()));
    std::string text;
    time_t written = 0;
    std::string why = ReadRecord(dirfd(listing), entry->d_name, place.uid, text, written);
    std::optional<StatusRecord> record;
    if (why.empty() && !(record = ParseStatus(text))) why = "not a status record";
    if (!why.empty()) {
      found.push_back(unreadable(path + "/" + entry->d_name, watchdog, why));
      continue;
    }
    Seen s;
    s.record = std::move(*record);
    s.user = user;
    s.file = path + "/" + entry->d_name;
    s.watchdog = watchdog;
    s.written = written;
    s.alive = SameProcess(system, s.record.pid, s.record.pidStart);
    // Once the watchdog has gone nobody updates the record, so its program is not looked up.
    s.programAlive = s.alive && SameProcess(system, s.record.programPid, s.record.programStart);
    // Ticks since boot become wall-clock time: with boot 1700000000 and 100 ticks a second, a
    // start at 250000 gives 1700002500.
    if (ticks > 0) s.programStarted = boot + static_cast<time_t>(s.record.programStart / ticks);
    found.push_back(std::move(s));
  }
  closedir(listing);
  std::sort(found.begin(), found.end(),
            [](const Seen& a, const Seen& b) { return a.watchdog < b.watchdog; });
  for (Seen& s : found) seen.push_back(std::move(s));
}

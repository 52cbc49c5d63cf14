/*
 * Records that a service stop, rather than a failure, ended a watchdog. NoteStopping runs while
 * the watchdog lives and writes its pid and start time into a note beside its record; MarkStopped
 * runs after the end, uses up the note and puts the stop time on the record if both still name the
 * same process. The two share nothing but these files. Each refusal is printed to standard error
 * and returned as kUnknown.
 */
#include "status/stop_mark.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/status_record.h"
#include "linux/linux_system.h"
#include "linux/own_lock_directory.h"
#include "linux/replace_file.h"
#include "linux/status_file.h"
#include "status/records.h"
#include "status/report.h"
#include "status/textfile.h"

namespace {

constexpr const char* kNoteSuffix = ".stopping";

int Refuse(const std::string& watchdog, const std::string& why) {
  std::fprintf(stderr, "wdog-status: %s: %s\n", watchdog.c_str(), why.c_str());
  return kUnknown;
}

// The record name in dir, or none with why.
std::optional<StatusRecord> RecordIn(int dir, const std::string& name, std::string& why) {
  std::string text;
  time_t written = 0;
  why = ReadRecord(dir, name.c_str(), geteuid(), text, written);
  if (!why.empty()) return std::nullopt;
  std::optional<StatusRecord> record = ParseStatus(text);
  if (!record) why = "not a status record";
  return record;
}

// This user's directory of records, walked and trusted as the watchdog's.
Descriptor Records(const std::string& watchdog, std::string& why) {
  // The name becomes part of file names below, so one holding a '/' is refused before any
  // directory is opened.
  if (!PlainName(watchdog)) {
    why = "not a watchdog's name";
    return Descriptor();
  }
  Descriptor dir(OpenOwnDirectory("/", StatusDirectory(geteuid()), geteuid()));
  if (dir.get() < 0) {
    // An errno of 0 means that no system call failed, so the refusal is put down to trust.
    why = errno != 0 ? std::strerror(errno) : "its directory of records cannot be trusted";
  }
  return dir;
}

}  // namespace

int NoteStopping(LinuxSystem& system, const std::string& watchdog, const std::string& pid) {
  if (pid.empty()) return 0;
  int64_t number = 0;
  const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
  // The whole text must be one positive number: "12x" stops before its end, and "-5" parses but is
  // not above 0.
  if (error != std::errc() || end != pid.data() + pid.size() || number <= 0) {
    return Refuse(watchdog, "not a pid: " + pid);
  }
  std::string why;
  const Descriptor dir = Records(watchdog, why);
  if (dir.get() < 0) return Refuse(watchdog, why);
  const std::optional<StatusRecord> record = RecordIn(dir.get(), StatusFileName(watchdog), why);
  if (!record) return Refuse(watchdog, "its record: " + why);
  // The start time is compared too, as the kernel may have given the pid to another process since
  // the record was written.
  if (record->pid != number || !SameProcess(system, record->pid, record->pidStart)) {
    return Refuse(watchdog, "process " + pid + " is not the watchdog of its record");
  }
  // The note is itself a status record with just these two fields set, so MarkStopped can read it
  // through RecordIn.
  StatusRecord note;
  note.pid = record->pid;
  note.pidStart = record->pidStart;
  if (!ReplaceFile(dir.get(), watchdog + kNoteSuffix, FormatStatus(note), false)) {
    return Refuse(watchdog, std::strerror(errno));
  }
  return 0;
}

int MarkStopped(LinuxSystem& system, const std::string& watchdog, time_t now) {
  std::string why;
  const Descriptor dir = Records(watchdog, why);
  if (dir.get() < 0) return Refuse(watchdog, why);
  const std::string noteName = watchdog + kNoteSuffix;
  const std::optional<StatusRecord> note = RecordIn(dir.get(), noteName, why);
  // No note means the watchdog ended without a stop, which is no error. It is told by the reason's
  // text, so ReadRecord must keep giving the bare strerror text for a missing file.
  if (!note && why == std::strerror(ENOENT)) return 0;
  // A note serves one stop, whatever follows.
  unlinkat(dir.get(), noteName.c_str(), 0);
  if (!note) return Refuse(watchdog, "its note of a stop: " + why);
  std::optional<StatusRecord> record = RecordIn(dir.get(), StatusFileName(watchdog), why);
  if (!record) return Refuse(watchdog, "its record: " + why);
  // A new watchdog may have replaced the record since the note; marking it would call the new one
  // stopped.
  if (record->pid != note->pid || record->pidStart != note->pidStart) {
    return Refuse(watchdog, "its record is another watchdog's now");
  }
  if (SameProcess(system, record->pid, record->pidStart)) {
    return Refuse(watchdog, "its watchdog " + std::to_string(record->pid) + " still runs");
  }
  // A watchdog already ended by "die" keeps that ending.
  if (record->ended != 0) return 0;
  record->stopped = now;
  if (!ReplaceFile(dir.get(), StatusFileName(watchdog), FormatStatus(*record), false)) {
    return Refuse(watchdog, std::strerror(errno));
  }
  return 0;
}

// wdog-status: what each watchdog of this user (of every user, for root)
// says of itself in its status record, checked against the process table.
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/text_format.h"
#include "linux/linux_system.h"
#include "status/records.h"
#include "status/report.h"
#include "status/stop_mark.h"
#include "status/textfile.h"

namespace {

constexpr const char* kTextfileName = "wdog-status.prom";
/// --get-textfile's status when the directory is sound but holds no such file.
constexpr int kNoSuchFile = 1;

constexpr const char* kUsage =
    "Usage: wdog-status [--json] [NAME...]\n"
    "       wdog-status --textfile DIR [NAME...]\n"
    "       wdog-status --put-textfile DIR FILE < TEXT\n"
    "       wdog-status --get-textfile DIR FILE\n"
    "       wdog-status --label-value TEXT\n"
    "       wdog-status --stopping WATCHDOG [PID]\n"
    "       wdog-status --stopped WATCHDOG\n"
    "       wdog-status --help\n"
    "\n"
    "Tells, one line per watchdog of this user (of every user, for root), whether\n"
    "it runs and watches, its program's pid and uptime, the heartbeat's age, its\n"
    "starts and the last one's cause, and what is degraded. NAME keeps only the\n"
    "watchdogs of that watched name or executable name.\n"
    "\n"
    "  --json               one JSON object per line instead\n"
    "  --textfile DIR       write the figures for node_exporter's textfile collector\n"
    "                       into DIR/wdog-status.prom instead\n"
    "  --put-textfile DIR FILE\n"
    "                       replace DIR/FILE with standard input, whole\n"
    "  --get-textfile DIR FILE\n"
    "                       print DIR/FILE, a regular file\n"
    "  --label-value TEXT   print TEXT as a label value of the textfile format:\n"
    "                       \\, \" and newline escaped, bytes not UTF-8 as \\xHH\n"
    "  --stopping WATCHDOG [PID]\n"
    "                       for a service's stop command: note that a stop ends\n"
    "                       PID, the watchdog of WATCHDOG's record (no PID: none)\n"
    "  --stopped WATCHDOG   for the command after its end: where a stop was noted\n"
    "                       and that watchdog has gone, mark its record stopped\n"
    "  --help               show this and end\n"
    "\n"
    "DIR must be a directory of this user's that no one else may write, reached\n"
    "without a step from one user's directory or link to another user's file.\n"
    "\n"
    "A record that cannot be read (a link, another kind of file, another user's,\n"
    "hard-linked, over 64 KiB, not a record) is a line of its own that says why.\n"
    "\n"
    "Exit status, the worst that applies, in this order: 1 a watchdog has gone\n"
    "without \"die\"; 4 a usage error, or a record or directory that cannot be read\n"
    "(whether that watchdog runs is unknown); 3 no watchdog runs (no record, or only\n"
    "of ended ones); 150 all run, one is degraded; 0 every watchdog found runs, none\n"
    "degraded. NAME keeps the others' records out of the answer. With --textfile\n"
    "and --put-textfile: 0 written, 4 not. With --get-textfile: 0 printed, 1 no such\n"
    "file, 4 the directory refused or another error. With --label-value: 0. With\n"
    "--stopping and --stopped: 0 done or nothing to do, 4 refused.\n";

// Gives the status for main to return, so that a caller can refuse its arguments with a plain
// return Usage(). It is the same status as for a record that cannot be read.
int Usage() {
  std::fputs(kUsage, stderr);
  return kUnknown;
}

// A directory that cannot be trusted holds no record that a watchdog wrote
// (it writes none there): named watchdogs are not in it.
bool Wanted(const Seen& seen, const std::vector<std::string>& names) {
  if (names.empty()) return true;
  for (const std::string& name : names) {
    // A record that could not be read or parsed can still be asked for by its watchdog name, since
    // ReadRecords takes that from the file name and not from the contents.
    if (name == seen.record.name || name == seen.watchdog) return true;
  }
  return false;
}

// Says on standard error why a directory was refused, so callers need only test get() < 0 and
// return kUnknown without a message of their own.
Descriptor Directory(const std::string& path) {
  std::string why;
  Descriptor dir = OpenOwnedDirectory(path, why);
  if (dir.get() < 0) std::fprintf(stderr, "wdog-status: %s: %s\n", path.c_str(), why.c_str());
  return dir;
}

// The name is checked before standard input is read, so a usage error consumes nothing. The input
// is then read to its end before the directory is opened, and a refused directory leaves DIR/FILE
// untouched.
int PutTextfile(const std::string& path, const std::string& name) {
  if (!PlainName(name)) return Usage();
  const std::string text((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
  const Descriptor dir = Directory(path);
  if (dir.get() < 0) return kUnknown;
  if (PutFile(dir.get(), name, text)) return 0;
  // errno still holds PutFile's failure here; a call put in between could overwrite it.
  std::fprintf(stderr, "wdog-status: %s/%s: %s\n", path.c_str(), name.c_str(),
               std::strerror(errno));
  return kUnknown;
}

// The text is gathered whole and printed only after GetFile has succeeded, so on a failure
// standard output stays empty and the status alone tells the cases apart.
int GetTextfile(const std::string& path, const std::string& name) {
  if (!PlainName(name)) return Usage();
  const Descriptor dir = Directory(path);
  if (dir.get() < 0) return kUnknown;
  std::string text;
  if (!GetFile(dir.get(), name, text)) {
    // A missing file is an expected answer and gets its own status without a message. Below, an
    // errno of 0 is taken to mean that the file was there but not a regular one.
    if (errno == ENOENT) return kNoSuchFile;
    std::fprintf(stderr, "wdog-status: %s/%s: %s\n", path.c_str(), name.c_str(),
                 errno != 0 ? std::strerror(errno) : "not a regular file");
    return kUnknown;
  }
  // Written by length, so a NUL byte in the file does not cut the output short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

// Arguments are taken from left to right, and the records are read only once all of them have been
// accepted. A usage error or --help therefore ends the program before any record directory is
// touched.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  enum class Mode { Lines, Json, Textfile } mode = Mode::Lines;
  std::string textfileDir;
  std::vector<std::string> names;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // The commands that stand alone count only as the first argument. Further on, as in "NAME
    // --stopped X", the word reaches the test for a leading '-' and is a usage error.
    if ((arg == "--stopping" || arg == "--stopped") && i == 0) {
      LinuxSystem system;
      if (arg == "--stopped" && args.size() == 2)
        return MarkStopped(system, args[1], time(nullptr));
      if (arg == "--stopping" && (args.size() == 2 || args.size() == 3)) {
        return NoteStopping(system, args[1], args.size() == 3 ? args[2] : "");
      }
      // Reached when the number of arguments fits neither command: --stopped takes exactly one,
      // --stopping one or two.
      return Usage();
    }
    if (arg == "--label-value" && i == 0) {
      if (args.size() != 2) return Usage();
      // The text may itself begin with '-', since args[1] is never matched against the options.
      std::puts(LabelValue(args[1]).c_str());
      return 0;
    }
    if ((arg == "--put-textfile" || arg == "--get-textfile") && i == 0) {
      if (args.size() != 3) return Usage();
      return arg == "--put-textfile" ? PutTextfile(args[1], args[2])
                                     : GetTextfile(args[1], args[2]);
    }
    // Each of the two output modes is accepted only while mode is still Lines. A second one, or
    // --textfile as the last argument, falls through to the test for a leading '-' and is a usage
    // error.
    if (arg == "--json" && mode == Mode::Lines) {
      mode = Mode::Json;
    } else if (arg == "--textfile" && mode == Mode::Lines && i + 1 < args.size()) {
      mode = Mode::Textfile;
      // Steps over the directory, which would otherwise be taken as a NAME in the next round.
      textfileDir = args[++i];
    } else if (arg == "--") {
      // Everything after "--" is a name, so a watchdog whose name begins with '-' can be asked
      // for.
      names.insert(names.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      names.push_back(arg);
    }
  }

  LinuxSystem system;
  std::vector<Seen> all;
  for (const RecordDirectory& place : RecordDirectories(geteuid())) {
    ReadRecords(place, system, all);
  }
  std::vector<Seen> seen;
  // Wanted looks at s before it is moved from. What stays behind in all is not used again.
  for (Seen& s : all) {
    if (Wanted(s, names)) seen.push_back(std::move(s));
  }
  // Taken from the kept records only. The textfile mode below does not return it: its status tells
  // just whether the file was written, and the watchdogs' states are in the figures.
  const int status = ExitStatus(seen);
  // One reading of the clock serves all records, so the ages in one output can be compared with
  // each other.
  const time_t now = time(nullptr);

  if (mode == Mode::Textfile) {
    const Descriptor dir = Directory(textfileDir);
    if (dir.get() < 0) return kUnknown;
    if (!PutFile(dir.get(), kTextfileName, Metrics(seen, now))) {
      std::fprintf(stderr, "wdog-status: %s/%s: %s\n", textfileDir.c_str(), kTextfileName,
                   std::strerror(errno));
      return kUnknown;
    }
    return 0;
  }
  for (const Seen& s : seen) {
    std::puts((mode == Mode::Json ? JsonLine(s, now) : TextLine(s, now)).c_str());
  }
  // With --json nothing is printed for an empty result, so that every line of that output is an
  // object; the exit status tells it. The message also appears when the names given matched no
  // record.
  if (seen.empty() && mode == Mode::Lines) std::puts("no watchdog has a status record here");
  return status;
}

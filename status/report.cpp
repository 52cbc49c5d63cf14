/*
 * Turns the collected Seen values into an exit status, a line of text, a JSON object or the
 * metrics text. StateOf weighs the facts of one record into a single State, and the status and all
 * three outputs build on it, so they agree on what counts as running. Nothing is kept between
 * calls, and the current time is passed in. Strings from a record pass through the escaping that
 * fits the output: PrintableText, JsonString or LabelValue.
 */
#include "status/report.h"

#include <cstdio>
#include <set>
#include <utility>

#include "core/text_format.h"

namespace {

std::string Clock(time_t at) {
  struct tm local {};
  localtime_r(&at, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Valid UTF-8 whatever bytes the value holds, as JSON requires.
std::string JsonString(const std::string& value) {
  std::string out = "\"";
  for (const char c : Utf8Text(value)) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // below; the cast prevents that.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const char* StateWord(State state) {
  switch (state) {
    case State::Watching:
      return "watching";
    case State::Missing:
      return "missing";
    case State::NotRunning:
      return "not running";
    case State::Ended:
      return "ended";
    case State::Unreadable:
      return "unreadable";
    case State::Stopped:
      return "stopped";
  }
  return "not running";
}

// True for a live watchdog even when its record carries a stop mark, in line with StateOf, where
// that mark counts only once the process has gone.
bool Running(const Seen& seen) { return seen.alive && seen.record.ended == 0; }

}  // namespace

// The order of the tests decides. An unreadable entry has no parsed record to judge, so it comes
// first. A recorded "die" wins even if the process is still there, while a stop mark is believed
// only after the process has gone. Past the fourth test the watchdog is alive, and only its
// program is in question.
State StateOf(const Seen& seen) {
  if (!seen.unreadable.empty()) return State::Unreadable;
  if (seen.record.ended != 0) return State::Ended;
  if (seen.record.stopped != 0 && !seen.alive) return State::Stopped;
  if (!seen.alive) return State::NotRunning;
  return seen.programAlive ? State::Watching : State::Missing;
}

// One watchdog that has gone outranks everything, so the loop can return at once; the other
// findings are gathered and ranked at the end. An unreadable record beside a degraded watchdog
// gives kUnknown. An empty list, or one of ended and stopped watchdogs only, gives kNoneFound.
int ExitStatus(const std::vector<Seen>& seen) {
  bool anyRunning = false;
  bool unknown = false;
  bool degraded = false;
  for (const Seen& s : seen) {
    const State state = StateOf(s);
    if (state == State::NotRunning) return kSomeNotRunning;
    if (state == State::Ended || state == State::Stopped) continue;
    if (state == State::Unreadable) {
      unknown = true;
      continue;
    }
    anyRunning = true;
    degraded = degraded || !s.record.degraded.empty();
  }
  if (unknown) return kUnknown;
  if (!anyRunning) return kNoneFound;
  return degraded ? kSomeDegraded : kAllWatched;
}

// Shows the two largest units, cut off and not rounded: 59 gives "59s", 3725 gives "1h02m" and
// 90000 gives "1d01h". A negative span, possible when the wall clock was set back, shows as "0s".
std::string Duration(time_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else if (seconds < 86400) {
    std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  } else {
    std::snprintf(text, sizeof text, "%lldd%02lldh", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds % 86400 / 3600));
  }
  return text;
}

std::string TextLine(const Seen& seen, time_t now) {
  if (StateOf(seen) == State::Unreadable) {
    return PrintableText(seen.file) + " (user " + PrintableText(seen.user) +
           "): cannot be read: " + seen.unreadable;
  }
  const StatusRecord& r = seen.record;
  // Every value from the record as printable text: the record is its
  // user's file, and root reads every user's on its terminal.
  std::string line = PrintableText(r.name) + " (" + PrintableText(seen.watchdog) + ", user " +
                     PrintableText(seen.user) + "): ";
  switch (StateOf(seen)) {
    case State::Watching:
      line += "watching, program " + std::to_string(r.programPid) + " up " +
              Duration(now - seen.programStarted);
      break;
    case State::Missing:
      line += "watching, program missing since " + Clock(r.programSince);
      break;
    case State::NotRunning:
      // Nothing records the moment of such an end, so the time shown is that of the last write to
      // the record, the latest sign of life there is.
      line += "not running since " + Clock(seen.written) + " (watchdog " + std::to_string(r.pid) +
              " gone)";
      break;
    case State::Ended:
      line += "not running since " + Clock(r.ended) + " (ended by \"die\")";
      break;
    case State::Stopped:
      line += "not running since " + Clock(r.stopped) + " (stopped)";
      break;
    // Already returned above; the case is here so that the switch names every state.
    case State::Unreadable:
      break;
  }
  // For a watchdog that has gone, the age would only grow with the time since its end and say
  // nothing of the program, so it is left out, as the degraded conditions are below.
  if (Running(seen)) {
    line +=
        r.renewed != 0 ? ", heartbeat " + Duration(now - r.renewed) + " old" : ", no renewal seen";
  }
  // The number of starts and the last cause are history and are shown for ended watchdogs too.
  line += ", " + std::to_string(r.starts) + (r.starts == 1 ? " start" : " starts");
  if (r.starts > 0)
    line += ", last " + Clock(r.lastStart) + " (" + PrintableText(r.lastCause) + ")";
  if (Running(seen)) {
    for (const Degraded& d : r.degraded)
      line += "; degraded: " + PrintableText(d.condition) + " (" + PrintableText(d.reason) + ")";
  }
  return line;
}

std::string JsonLine(const Seen& seen, time_t now) {
  if (StateOf(seen) == State::Unreadable) {
    std::string out = "{\"file\":" + JsonString(seen.file);
    // An entry for a whole directory has no watchdog name, and the key is then absent.
    if (!seen.watchdog.empty()) out += ",\"watchdog\":" + JsonString(seen.watchdog);
    return out + ",\"user\":" + JsonString(seen.user) +
           ",\"state\":\"unreadable\",\"reason\":" + JsonString(seen.unreadable) + "}";
  }
  const StatusRecord& r = seen.record;
  const bool running = Running(seen);
  // The first key is always written and every later one brings its own comma in front, so optional
  // keys can be left out without breaking the object.
  std::string out =
      "{\"name\":" + JsonString(r.name) + ",\"watchdog\":" + JsonString(seen.watchdog) +
      ",\"user\":" + JsonString(seen.user) + ",\"state\":" + JsonString(StateWord(StateOf(seen))) +
      ",\"pid\":" + std::to_string(r.pid) + ",\"started\":" + std::to_string(r.started);
  if (!running) {
    // Picks the time by the same precedence as StateOf: the "die", then the stop, then the last
    // write to the record.
    out += ",\"since\":" + std::to_string(r.ended != 0     ? r.ended
                                          : r.stopped != 0 ? r.stopped
                                                           : seen.written);
  }
  // A running watchdog gives either the three program keys or program_missing_since. One that is
  // not running gives neither, since what its record says of the program may be out of date.
  if (running && seen.programAlive) {
    out += ",\"program_pid\":" + std::to_string(r.programPid) +
           ",\"program_started\":" + std::to_string(seen.programStarted) +
           ",\"program_uptime\":" + std::to_string(now - seen.programStarted);
  } else if (running) {
    out += ",\"program_missing_since\":" + std::to_string(r.programSince);
  }
  if (running && r.renewed != 0) {
    out += ",\"heartbeat_age\":" + std::to_string(now - r.renewed);
  }
  out += ",\"heartbeat\":" + JsonString(r.heartbeat) + ",\"starts\":" + std::to_string(r.starts);
  out += ",\"starts_by_cause\":{";
  // Every cause gets a key, also at zero, so a reader finds the same keys in each object.
  for (size_t i = 0; i < kStartCauseCount; ++i) {
    if (i > 0) out += ",";
    out += JsonString(CauseWord(static_cast<StartCause>(i))) + ":" + std::to_string(r.startsBy[i]);
  }
  out += "}";
  if (r.starts > 0) {
    out += ",\"last_start\":" + std::to_string(r.lastStart) +
           ",\"last_cause\":" + JsonString(r.lastCause);
  }
  out += ",\"degraded\":[";
  // With running false the loop ends at once and the key holds an empty list, so it is present
  // either way.
  for (size_t i = 0; running && i < r.degraded.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"condition\":" + JsonString(r.degraded[i].condition) +
           ",\"reason\":" + JsonString(r.degraded[i].reason) + "}";
  }
  return out + "]}";
}

std::string Metrics(const std::vector<Seen>& all, time_t now) {
  // One series per program and user: node_exporter refuses a file that
  // repeats one, so a second watchdog of the same labels (as written: two
  // names may read the same once made UTF-8) is left out, a running
  // one first kept: a record left by one that has gone (an earlier
  // set-up's) must not hide one that watches.
  std::vector<std::pair<std::string, const Seen*>> kept;
  std::set<std::string> labelled;
  // The first round takes the running watchdogs, the second those that have gone. If a record left
  // behind and a live one share their labels, the live one has claimed them by the second round,
  // whatever their order in all.
  for (const bool running : {true, false}) {
    for (const Seen& s : all) {
      // A watchdog that "die" or a stop of its service ended was stopped on
      // purpose: no series of it, as of one whose record is gone, so that no
      // alert on wdog_up fires.
      const State state = StateOf(s);
      // What passes in the second round is NotRunning alone, so a 0 in wdog_up stands for a
      // watchdog that went without "die" or a noted stop.
      if (Running(s) != running || state == State::Unreadable || state == State::Ended ||
          state == State::Stopped) {
        continue;
      }
      std::string labels =
          "program=\"" + LabelValue(s.record.name) + "\",user=\"" + LabelValue(s.user) + "\"";
      // insert copies the labels and tells whether they were new; only then are they moved into
      // kept. The pointer refers into all, which outlives this call.
      if (labelled.insert(labels).second) kept.emplace_back(std::move(labels), &s);
    }
  }
  std::string out;
  // Writes the two header lines once and then the samples of every kept watchdog, because the
  // format wants the lines of one metric together. A sample function may write no line, one or
  // several.
  const auto family = [&](const char* name, const char* type, const char* help,
                          const auto& sample) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    for (const auto& [labels, seen] : kept) sample(name, labels, *seen);
  };
  const auto line = [&](const char* name, const std::string& labels, const std::string& value) {
    out += std::string(name) + "{" + labels + "} " + value + "\n";
  };
  family("wdog_up", "gauge", "Whether the watchdog runs (1) or has gone without \"die\" (0).",
         [&](const char* name, const std::string& labels, const Seen& s) {
           line(name, labels, Running(s) ? "1" : "0");
         });
  family("wdog_degraded", "gauge", "Whether a running watchdog has a degraded condition.",
         [&](const char* name, const std::string& labels, const Seen& s) {
           // A watchdog that has gone gets 0 here, whatever conditions its last record still
           // lists.
           line(name, labels, Running(s) && !s.record.degraded.empty() ? "1" : "0");
         });
  family("wdog_program_start_time_seconds", "gauge",
         "When the watched program started, while its watchdog sees it.",
         [&](const char* name, const std::string& labels, const Seen& s) {
           // Without a program in sight the series is absent: a 0 would read as a start in 1970.
           if (Running(s) && s.programAlive) line(name, labels, std::to_string(s.programStarted));
         });
  family("wdog_heartbeat_age_seconds", "gauge",
         "Seconds since the watchdog last saw the heartbeat file renewed.",
         [&](const char* name, const std::string& labels, const Seen& s) {
           // A renewal time of 0 means none was seen, and subtracting it would give an age of
           // decades.
           if (Running(s) && s.record.renewed != 0) {
             line(name, labels, std::to_string(now - s.record.renewed));
           }
         });
  family("wdog_watchdog_starts_total", "counter",
         "Starts of the restart command by the watchdog, by cause.",
         [&](const char* name, const std::string& labels, const Seen& s) {
           // Causes that never occurred are written as 0, so that a first start shows as a rise
           // from 0 and not as a new series.
           for (size_t i = 0; i < kStartCauseCount; ++i) {
             line(name, labels + ",reason=\"" + CauseWord(static_cast<StartCause>(i)) + "\"",
                  std::to_string(s.record.startsBy[i]));
           }
         });
  size_t unreadable = 0;
  // Counted over all, since kept leaves out unreadable entries. The figure is written even at 0,
  // so its absence means that the file was not produced.
  for (const Seen& s : all) unreadable += StateOf(s) == State::Unreadable ? 1 : 0;
  out +=
      "# HELP wdog_status_unreadable_records Status records (or their directories) that could not "
      "be read.\n# TYPE wdog_status_unreadable_records gauge\nwdog_status_unreadable_records " +
      std::to_string(unreadable) + "\n";
  return out;
}

/*
 * Turns the watchdog's status record into text and back, and words the conditions and reasons that
 * a person reads. FormatStatus sends each value through a Put overload, which escapes it, so the
 * only raw newlines are the ones that end lines. ParseStatus cuts at those newlines, then at the
 * first equals sign, and reads numbers with Take and text with Unescape. Both directions take the
 * names of the per-cause counters from CauseWord, so the two cannot drift apart.
 */
#include "core/status_record.h"

#include <charconv>
#include <cstring>

namespace {

// Indexed by the enumerator's value, so the order must be that of Condition. A word left out would
// leave a null pointer at the end of the table.
constexpr const char* kConditionWords[kConditionCount] = {
    "no-own-lock", "heartbeat-refused", "heartbeat-uncreatable", "heartbeat-unemptiable",
    "heartbeat-unreadable"};

void Escape(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

std::string Unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has no partner and is kept as it stands.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    // Any other escaped character stands for itself, which also covers the doubled backslash. Two
    // backslashes and an n give one backslash and the letter n, not a newline, because the first
    // backslash uses up the second.
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

void Put(std::string& out, const char* key, std::string_view value) {
  out += key;
  out += '=';
  Escape(out, value);
  out += '\n';
}

// Without this overload a std::string would match the number template exactly, and std::to_string
// does not take one.
void Put(std::string& out, const char* key, const std::string& value) {
  Put(out, key, std::string_view(value));
}

template <class Number>
void Put(std::string& out, const char* key, Number value) {
  Put(out, key, std::string_view(std::to_string(value)));
}

template <class Number>
bool Take(std::string_view text, Number& value) {
  // The whole text must be the number: "12x" stops at the x and fails, as do an empty text, a
  // leading space or plus sign, and a value too large for the type.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

const char* ConditionWord(Condition condition) {
  return kConditionWords[static_cast<size_t>(condition)];
}

std::string ReasonText(int reason) {
  if (reason == kReasonOtherUsersStep) {
    return "a directory or link on its path leads to another user's file";
  }
  if (reason == kReasonNotOneRegularFile) return "it is not a regular file of one link";
  if (reason == kReasonOthersMayWrite) {
    return "a directory on its way is another user's, or others may write it";
  }
  // Errno values are positive, so none of them meets the negative reasons handled above.
  return std::strerror(reason);
}

std::string ConditionLine(Condition condition, const std::string& file, int reason) {
  const char* what = "";
  switch (condition) {
    case Condition::NoOwnLock:
      what = "no own lock at %s";
      break;
    case Condition::HeartbeatRefused:
      what = "heartbeat file %s refused";
      break;
    case Condition::HeartbeatUncreatable:
      what = "heartbeat file %s cannot be created";
      break;
    case Condition::HeartbeatUnemptiable:
      what = "heartbeat file %s cannot be emptied";
      break;
    case Condition::HeartbeatUnreadable:
      what = "heartbeat file %s cannot be read";
      break;
  }
  std::string line = "[Watchdog]: ";
  // The pattern is not given to printf. It is cut at its %s, which every pattern above must hold,
  // and the escaped file name goes between the two parts.
  const char* at = std::strstr(what, "%s");
  line.append(what, at);
  // The file's name on one line, whatever bytes it holds.
  Escape(line, file);
  line += at + 2;
  line += ": " + ReasonText(reason) + "\n";
  return line;
}

// Compares field by field, so a new field must be added here too, or two records that differ only
// in it would count as equal.
bool StatusRecord::operator==(const StatusRecord& o) const {
  return pid == o.pid && pidStart == o.pidStart && started == o.started && name == o.name &&
         heartbeat == o.heartbeat && ownLock == o.ownLock && programPid == o.programPid &&
         programStart == o.programStart && programSince == o.programSince && renewed == o.renewed &&
         starts == o.starts && startsBy == o.startsBy && lastStart == o.lastStart &&
         lastCause == o.lastCause && degraded == o.degraded && ended == o.ended &&
         stopped == o.stopped;
}

std::string FormatStatus(const StatusRecord& r) {
  std::string out;
  Put(out, "pid", r.pid);
  Put(out, "pid_start", r.pidStart);
  Put(out, "started", r.started);
  Put(out, "name", r.name);
  Put(out, "heartbeat", r.heartbeat);
  Put(out, "own_lock", r.ownLock);
  Put(out, "program_pid", r.programPid);
  Put(out, "program_start", r.programStart);
  Put(out, "program_since", r.programSince);
  Put(out, "renewed", r.renewed);
  Put(out, "starts", r.starts);
  for (size_t i = 0; i < kStartCauseCount; ++i) {
    Put(out, (std::string("starts_") + CauseWord(static_cast<StartCause>(i))).c_str(),
        r.startsBy[i]);
  }
  Put(out, "last_start", r.lastStart);
  Put(out, "last_cause", r.lastCause);
  // The first space parts the word from the reason when the line is read back, so a condition's
  // word must hold no space, while the reason may.
  for (const Degraded& d : r.degraded) Put(out, "degraded", d.condition + " " + d.reason);
  // A time of 0 is left out, and the reader's default of 0 restores it.
  if (r.ended != 0) Put(out, "ended", r.ended);
  if (r.stopped != 0) Put(out, "stopped", r.stopped);
  return out;
}

std::optional<StatusRecord> ParseStatus(std::string_view text) {
  StatusRecord r;
  bool hasPid = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a newline, end is npos and the rest of the text is the line, so a last line that is
    // not ended still counts.
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    // Only the first equals sign parts key from value, so "heartbeat=/run/a=b" gives the path
    // "/run/a=b".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, equals);
    const std::string_view raw = line.substr(equals + 1);
    bool good = true;
    if (key == "pid") {
      // Only the number's form is checked: "pid=0" is accepted.
      good = hasPid = Take(raw, r.pid);
    } else if (key == "pid_start") {
      good = Take(raw, r.pidStart);
    } else if (key == "started") {
      good = Take(raw, r.started);
    } else if (key == "name") {
      r.name = Unescape(raw);
    } else if (key == "heartbeat") {
      r.heartbeat = Unescape(raw);
    } else if (key == "own_lock") {
      r.ownLock = Unescape(raw);
    } else if (key == "program_pid") {
      good = Take(raw, r.programPid);
    } else if (key == "program_start") {
      good = Take(raw, r.programStart);
    } else if (key == "program_since") {
      good = Take(raw, r.programSince);
    } else if (key == "renewed") {
      good = Take(raw, r.renewed);
    } else if (key == "starts") {
      good = Take(raw, r.starts);
    } else if (key.substr(0, 7) == "starts_") {
      // The key begins with the seven characters "starts_", so substr(7) stays in range. A cause
      // word that matches none leaves good true, and the line is passed over.
      for (size_t i = 0; i < kStartCauseCount; ++i) {
        if (key.substr(7) == CauseWord(static_cast<StartCause>(i))) good = Take(raw, r.startsBy[i]);
      }
    } else if (key == "last_start") {
      good = Take(raw, r.lastStart);
    } else if (key == "last_cause") {
      r.lastCause = Unescape(raw);
    } else if (key == "degraded") {
      const std::string value = Unescape(raw);
      const size_t space = value.find(' ');
      // A value without a space becomes the condition, with an empty reason. Each such line adds
      // an entry, whereas other repeated keys overwrite the earlier value.
      r.degraded.push_back(
          {value.substr(0, space), space == std::string::npos ? "" : value.substr(space + 1)});
    } else if (key == "ended") {
      good = Take(raw, r.ended);
    } else if (key == "stopped") {
      good = Take(raw, r.stopped);
    }
    if (!good) return std::nullopt;
  }
  if (!hasPid) return std::nullopt;
  return r;
}

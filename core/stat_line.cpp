#include "core/stat_line.h"

#include <cstring>
#include <limits>

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Fields counted from the one after the state, which is 0.
constexpr int kThreadsField = 16;
constexpr int kStartTimeField = 18;

// The unsigned number at the start of what, 0 when it does not fit; what is
// moved past its digits.
uint64_t NumberAt(std::string_view line, size_t& at) {
  uint64_t number = 0;
  for (; at < line.size() && IsDigit(line[at]); ++at) {
    const unsigned digit = static_cast<unsigned>(line[at] - '0');
    if (number > (UINT64_MAX - digit) / 10) return 0;
    number = number * 10 + digit;
  }
  return number;
}

// The thread count and the start time, in one pass over the fields after the
// state, at being the position just after the state letter; each 0 when the
// line ends before it.
void ThreadsAndStart(std::string_view line, size_t at, StatFields& fields) {
  for (int field = 0; field <= kStartTimeField; ++field) {
    while (at < line.size() && line[at] != ' ') ++at;
    if (at == line.size()) return;
    ++at;
    if (field == kThreadsField) fields.threads = NumberAt(line, at);
  }
  fields.startTime = NumberAt(line, at);
}

}  // namespace

std::string_view ListedForm(std::string_view name) { return name.substr(0, kCommandNameMax); }

std::optional<StatFields> ParseStatLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) ++i;
  if (i == line.size() || !IsDigit(line[i])) return std::nullopt;

  // Only the range of a process id (pid_t, a 32-bit int on Linux), so that
  // no cast to pid_t can turn the number into 0 or below: a later kill()
  // would then signal a whole process group or every process.
  constexpr int64_t kPidMax = std::numeric_limits<int32_t>::max();
  int64_t pid = 0;
  for (; i < line.size() && IsDigit(line[i]); ++i) {
    pid = pid * 10 + (line[i] - '0');
    if (pid > kPidMax) return std::nullopt;
  }
  if (pid <= 0) return std::nullopt;

  while (i < line.size() && IsSpace(line[i])) ++i;
  if (i == line.size() || line[i] != '(') return std::nullopt;
  const size_t nameBegin = i + 1;

  // The kernel prints the command name as it is, so it may hold ')' itself;
  // only the last ')' on the line closes it, since every later field is a number.
  const void* last = line.empty() ? nullptr : memrchr(line.data(), ')', line.size());
  if (last == nullptr) return std::nullopt;
  const size_t nameEnd = static_cast<size_t>(static_cast<const char*>(last) - line.data());
  if (nameEnd < nameBegin) return std::nullopt;

  StatFields fields;
  fields.pid = pid;
  fields.name = line.substr(nameBegin, nameEnd - nameBegin);
  if (nameEnd + 2 >= line.size() || line[nameEnd + 1] != ' ') return std::nullopt;
  fields.state = line[nameEnd + 2];
  if (IsSpace(fields.state)) return std::nullopt;

  ThreadsAndStart(line, nameEnd + 3, fields);
  return fields;
}

bool HasEnded(const StatFields& fields) {
  // A leader whose main thread has ended shows 'Z' while its other threads
  // run; the count still holds them, and the leader itself until it is
  // collected.
  return (fields.state == 'Z' || fields.state == 'X') && fields.threads <= 1;
}

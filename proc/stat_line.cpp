#include "proc/stat_line.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<StatFields> ParseStatLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) ++i;
  if (i == line.size() || !IsDigit(line[i])) return std::nullopt;

  int64_t pid = 0;
  for (; i < line.size() && IsDigit(line[i]); ++i) {
    const int digit = line[i] - '0';
    if (pid > (INT64_MAX - digit) / 10) return std::nullopt;
    pid = pid * 10 + digit;
  }
  // Pid 0 and below would turn a later kill() into a signal to a whole
  // process group or to every process.
  if (pid <= 0) return std::nullopt;

  while (i < line.size() && IsSpace(line[i])) ++i;
  if (i == line.size() || line[i] != '(') return std::nullopt;
  const size_t nameBegin = i + 1;

  // The kernel prints the command name as it is, so it may hold ')' itself;
  // only the last ')' on the line closes it, since every later field is a number.
  const size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string_view::npos || nameEnd < nameBegin) return std::nullopt;

  StatFields fields;
  fields.pid = pid;
  fields.name = line.substr(nameBegin, nameEnd - nameBegin);
  if (nameEnd + 2 >= line.size() || line[nameEnd + 1] != ' ') return std::nullopt;
  fields.state = line[nameEnd + 2];
  if (IsSpace(fields.state)) return std::nullopt;
  return fields;
}

bool IsEndedState(char state) { return state == 'Z' || state == 'X'; }

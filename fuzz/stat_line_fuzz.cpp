// libFuzzer target: stat lines from /proc are outside input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/stat_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto fields = ParseStatLine(line);
  if (!fields) return 0;
  // What a parse gives must lie inside the line and mean what it says.
  const char* begin = line.data();
  const char* end = begin + line.size();
  if (fields->pid <= 0) std::abort();
  if (fields->name.data() < begin || fields->name.data() + fields->name.size() > end) std::abort();
  if (line.find('(') != static_cast<size_t>(fields->name.data() - begin) - 1) std::abort();
  const char* close = fields->name.data() + fields->name.size();
  if (close >= end || *close != ')' ||
      line.find(')', close - begin + 1) != std::string_view::npos) {
    std::abort();
  }
  if (close + 2 >= end || close[2] != fields->state) std::abort();
  return 0;
}

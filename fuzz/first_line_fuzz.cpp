// libFuzzer target: the heartbeat file's head is outside input. The reader
// takes only the first kHeartbeatHeadMax bytes, so the command must never
// depend on anything beyond them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/first_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const HeartbeatCommand whole = ParseFirstLine(head);
  if (ParseFirstLine(head.substr(0, kHeartbeatHeadMax)) != whole) std::abort();
  // Whatever follows the bound changes nothing either.
  if (size >= kHeartbeatHeadMax) {
    std::string longer(head.substr(0, kHeartbeatHeadMax));
    longer += "\nrestart\n\xFF\xFE";
    if (ParseFirstLine(longer) != whole) std::abort();
  }
  return 0;
}

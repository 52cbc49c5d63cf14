// libFuzzer target: the heartbeat file's head is outside input. The command
// must not depend on anything after the first line end, nor on how the head
// was cut into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/heartbeat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  bool decided = false;
  const HeartbeatCommand whole = ParseFirstLine(head, decided);
  if (whole != ParseFirstLine(head)) std::abort();

  // Once a prefix decides the command, every longer head agrees.
  for (size_t cut = 0; cut <= size; ++cut) {
    bool prefixDecided = false;
    const HeartbeatCommand prefix = ParseFirstLine(head.substr(0, cut), prefixDecided);
    if (prefixDecided && prefix != whole) std::abort();
    if (prefixDecided && !decided) std::abort();
  }
  // A decided head keeps its command whatever follows it.
  if (decided) {
    std::string longer(head);
    longer += "\nrestart\n\xFF\xFE";
    if (ParseFirstLine(longer) != whole) std::abort();
  }
  return 0;
}

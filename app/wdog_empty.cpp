// wdog-empty HEARTBEAT: a boot script's way to clear a "die" left on a
// heartbeat file before the watchdog starts. It empties the file as the
// watchdog's own emptying does, refusing what the watchdog refuses, so that
// root never empties another file through a link or a directory that the
// program's user controls. It never creates the file.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "linux/empty_file.h"

namespace {

constexpr int kUsageStatus = 2;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: wdog-empty HEARTBEAT\n");
    return kUsageStatus;
  }
  const char* path = argv[1];
  switch (EmptyFile(path, false)) {
    case Emptying::Emptied:
    case Emptying::Created:
    case Emptying::Missing:
      return 0;
    case Emptying::Refused:
      std::fprintf(stderr,
                   "wdog-empty: %s: refused: not a regular file of one link, or reached through "
                   "a link or directory that another user controls; nothing changed\n",
                   path);
      return 1;
    case Emptying::Failed:
      break;
  }
  std::fprintf(stderr, "wdog-empty: %s: %s\n", path, std::strerror(errno));
  return 1;
}

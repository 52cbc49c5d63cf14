#include "app/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "linux/inherited_state.h"

namespace {

CommandLine g_commandLine;

}  // namespace

void KeepCommandLine(int argc, char** argv) {
  g_commandLine.count = argc;
  g_commandLine.values = argv;
}

const CommandLine& RawCommandLine() { return g_commandLine; }

void SettleInheritedState() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free descriptor is fd itself, as the lower ones are open.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) close(null);
  }
  // Descriptors that the starter left open without close-on-exec: a listening
  // socket held here would keep the restarted program from binding its port.
  CloseInheritedDescriptors();
  // Before the framework opens its own: a starter's low limit would leave
  // the lookups and the heartbeat's read without descriptors.
  RaiseDescriptorLimit();
  signal(SIGPIPE, SIG_IGN);
  TakeBackSigchld();
}

#include "linux/before_main.h"

#include "linux/inherited_state.h"
#include "linux/start_command.h"

namespace {

CommandLine g_commandLine;
DescriptorLimit g_descriptorLimit;

}  // namespace

void TakeStateBeforeMain(int argc, char** argv) {
  SettleInheritedState();
  // Before the framework opens its own: a starter's low limit would leave
  // the lookups and the heartbeat's read without descriptors.
  g_descriptorLimit = RaiseDescriptorLimit();
  PrepareCommandStarts();
  g_commandLine.count = argc;
  g_commandLine.values = argv;
}

const CommandLine& RawCommandLine() { return g_commandLine; }

const DescriptorLimit& DescriptorLimitGiven() { return g_descriptorLimit; }

#include "linux/before_main.h"

#include "linux/inherited_state.h"
#include "linux/start_command.h"

namespace {

CommandLine g_commandLine;
DescriptorLimit g_descriptorLimit;

}  // namespace

void TakeStateFirst() {
  // The limit first: at a soft limit of 1 or 2 a closed stream's slot could
  // not be filled, and a starter's low limit would leave the lookups and the
  // heartbeat's read without descriptors.
  g_descriptorLimit = RaiseDescriptorLimit();
  FillClosedStandardStreams();
}

void TakeStateBeforeMain(int argc, char** argv) {
  SettleInheritedState();
  PrepareCommandStarts();
  g_commandLine.count = argc;
  g_commandLine.values = argv;
}

const CommandLine& RawCommandLine() { return g_commandLine; }

const DescriptorLimit& DescriptorLimitGiven() { return g_descriptorLimit; }

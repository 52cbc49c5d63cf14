#ifndef WATCHDOG_LINUX_BEFORE_MAIN_H
#define WATCHDOG_LINUX_BEFORE_MAIN_H

#include "linux/descriptor_limit.h"

// Everything that the process takes before main, in one place: set once by
// TakeStateBeforeMain, which the .init_array hook of app/early.cpp calls while
// the process has one thread, and only read from then on (in a forked child
// too).

/// The arguments exactly as the process received them, before the framework
/// converts them to its own strings (which drops or changes arguments that
/// are not valid in the locale's encoding).
struct CommandLine {
  int count = 0;
  char** values = nullptr;
};

/// Raises the descriptor limit (RaiseDescriptorLimit), then fills the closed
/// standard streams (FillClosedStandardStreams): before the shared libraries'
/// initialisers, so that nothing has opened a file yet. Called by the
/// .preinit_array hook of app/early.cpp.
void TakeStateFirst();

/// Settles the rest of the inherited state (SettleInheritedState), prepares
/// the starts of the restart command (PrepareCommandStarts), and keeps the C
/// library's argument vector. Before any other of the watchdog's code runs,
/// and before the framework opens descriptors of its own.
void TakeStateBeforeMain(int argc, char** argv);

const CommandLine& RawCommandLine();

/// The descriptor limit that the watchdog was started with, for the programs
/// it starts.
const DescriptorLimit& DescriptorLimitGiven();

#endif

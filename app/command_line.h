#ifndef WATCHDOG_APP_COMMAND_LINE_H
#define WATCHDOG_APP_COMMAND_LINE_H

/// The arguments exactly as the process received them, before the framework
/// converts them to its own strings (which drops or changes arguments that
/// are not valid in the locale's encoding).
struct CommandLine {
  int count = 0;
  char** values = nullptr;
};

/// Keeps the C library's argument vector; called once, before main.
void KeepCommandLine(int argc, char** argv);
const CommandLine& RawCommandLine();

#endif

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

/// Puts the process in the state the watchdog relies on, before any other of
/// its code runs: /dev/null on standard input, output and error where they are
/// closed (so that no file it opens later becomes one of them), no inherited
/// descriptor beyond those three, a soft descriptor limit that allows
/// what the watchdog needs where the hard limit does, SIGPIPE ignored (a closed pipe on standard
/// error must not end it), and SIGCHLD at its default, unblocked.
void SettleInheritedState();

#endif

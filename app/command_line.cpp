/*
 * Keeps the argument count and pointer; the strings themselves are not copied.
 */
#include "app/command_line.h"

namespace {

CommandLine g_commandLine;

}  // namespace

void KeepCommandLine(int argc, char** argv) {
  g_commandLine.count = argc;
  g_commandLine.values = argv;
}

const CommandLine& RawCommandLine() { return g_commandLine; }

// Linked into the executable only: the C library calls the functions of
// .preinit_array (an executable's alone) before the shared libraries'
// initialisers, and those of .init_array with the process's own argc, argv
// and envp before main, after the shared libraries' initialisers and before
// the framework's entry. What they take is kept in linux/before_main.h.
#include "linux/before_main.h"

namespace {

void First(int /*argc*/, char** /*argv*/, char** /*envp*/) { TakeStateFirst(); }

void Early(int argc, char** argv, char** /*envp*/) { TakeStateBeforeMain(argc, argv); }

__attribute__((section(".preinit_array"), used)) void (*g_first)(int, char**, char**) = First;
__attribute__((section(".init_array"), used)) void (*g_early)(int, char**, char**) = Early;

}  // namespace

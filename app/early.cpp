// Linked into the executable only: the C library calls the functions of
// .init_array with the process's own argc, argv and envp before main, after
// the shared libraries' initialisers and before the framework's entry. What
// it takes is kept in linux/before_main.h.
#include "linux/before_main.h"

namespace {

void Early(int argc, char** argv, char** /*envp*/) { TakeStateBeforeMain(argc, argv); }

__attribute__((section(".init_array"), used)) void (*g_early)(int, char**, char**) = Early;

}  // namespace

// A program whose main thread ends while another thread runs on: the process
// table then shows its leader as a zombie. Takes the command name to bear.
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

void* RunOn(void*) {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the thread starts, which inherits it.
  if (argc > 1) prctl(PR_SET_NAME, argv[1]);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RunOn, nullptr) != 0) return 1;
  pthread_exit(nullptr);
}

// A sample program to watch, for the demo and the tests:
//   sample_program <heartbeat file, or - for none> <control dir>
// It appends its pid to <control dir>/pids and renews the heartbeat file every
// 500 ms. It stops renewing while <control dir>/hang-<pid> exists (it hangs),
// and exits with status 0 once <control dir>/exit-<pid> exists.
// Copy it under a name of its own: the watchdog kills every process that
// bears the watched name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void Renew(const char* path) {
  if (utimensat(AT_FDCWD, path, nullptr, 0) == 0) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0644);
  if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string heartbeat = argv[1];
  const std::string control = argv[2];
  const std::string pid = std::to_string(getpid());

  if (FILE* pids = std::fopen((control + "/pids").c_str(), "a")) {
    std::fprintf(pids, "%s\n", pid.c_str());
    std::fclose(pids);
  }
  for (;;) {
    if (Exists(control + "/exit-" + pid)) return 0;
    if (heartbeat != "-" && !Exists(control + "/hang-" + pid)) Renew(heartbeat.c_str());
    usleep(500 * 1000);
  }
}

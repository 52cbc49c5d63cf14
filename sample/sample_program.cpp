// A sample program to watch, for the demo and the tests:
//   sample_program <heartbeat file, or - for none> <control dir> [port]
// It appends its pid to <control dir>/pids and renews the heartbeat file every
// 500 ms. Given a port, it first listens on 127.0.0.1 there and appends its
// pid to <control dir>/bound, or to bind-failed when the port is taken. It stops renewing while
// <control dir>/hang-<pid> exists (it hangs), and exits with status 0 once <control dir>/exit-<pid>
// exists. Copy it under a name of its own: the watchdog kills every process that bears the watched
// name.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void Renew(const char* path) {
  if (utimensat(AT_FDCWD, path, nullptr, 0) == 0) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0644);
  if (fd >= 0) close(fd);
}

void Append(const std::string& path, const std::string& line) {
  if (FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

bool Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         listen(fd, 1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string heartbeat = argv[1];
  const std::string control = argv[2];
  const std::string pid = std::to_string(getpid());

  if (argc > 3) Append(control + (Listen(std::atoi(argv[3])) ? "/bound" : "/bind-failed"), pid);
  Append(control + "/pids", pid);
  for (;;) {
    if (Exists(control + "/exit-" + pid)) return 0;
    if (heartbeat != "-" && !Exists(control + "/hang-" + pid)) Renew(heartbeat.c_str());
    usleep(500 * 1000);
  }
}

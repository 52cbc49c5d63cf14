// A loopback HTTP server for the tests of the health checker:
//   http_server <port>
// It answers every request on 127.0.0.1:<port> with "200 OK", one connection
// at a time, and knows nothing of a heartbeat file. Copy it under a name of
// its own: the watchdog kills every process that bears the watched name.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

constexpr int kBacklog = 16;
// A client that sends nothing cannot hold the server for longer.
constexpr timeval kReadLimit = {2, 0};
constexpr char kAnswer[] = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";

int Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kBacklog) != 0) {
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int fd = Listen(std::atoi(argv[1]));
  if (fd < 0) return 1;
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    const int client = accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &kReadLimit, sizeof kReadLimit);
    char request[4096];
    if (read(client, request, sizeof request) > 0) {
      ssize_t written = write(client, kAnswer, sizeof kAnswer - 1);
      (void)written;
    }
    close(client);
  }
}

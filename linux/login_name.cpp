#include "linux/login_name.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// What the child writes before the name: whether the user has an entry.
constexpr char kFound = '1';
constexpr char kNone = '0';

std::string LookUp() {
  const passwd* user = getpwuid(getuid());
  return user ? user->pw_name : "";
}

[[noreturn]] void AnswerAndExit(int to) {
  errno = 0;
  const passwd* user = getpwuid(getuid());
  // A look that failed (not an entry missing) is made again by the watchdog.
  if (user == nullptr && errno != 0 && errno != ENOENT && errno != ESRCH) _exit(1);
  std::string answer(1, user ? kFound : kNone);
  if (user) answer += user->pw_name;
  for (size_t at = 0; at < answer.size();) {
    const ssize_t put = write(to, answer.data() + at, answer.size() - at);
    if (put <= 0) _exit(1);
    at += static_cast<size_t>(put);
  }
  _exit(0);
}

}  // namespace

// Looked up in a child that ends at once: the user database's code, its
// configuration's parser and its buffers (about 80 KiB, most of it pages of
// the C library that nothing else here runs) would otherwise stay in the
// watchdog's memory for as long as it runs, for one look at its start.
// Where no child can be had, or it gives no answer, the look is made here.
// The child is made without the fork handlers, which ready a child for the
// program to start (the descriptor limit it was given, among others), so
// that it looks with the watchdog's own state.
std::string LoginName() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return LookUp();
  const pid_t child = _Fork();
  if (child == 0) {
    close(ends[0]);
    AnswerAndExit(ends[1]);
  }
  close(ends[1]);
  if (child < 0) {
    close(ends[0]);
    return LookUp();
  }
  std::string answer;
  char bytes[256];
  for (;;) {
    const ssize_t got = read(ends[0], bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(bytes, static_cast<size_t>(got));
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const bool answered = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !answer.empty();
  if (!answered) return LookUp();
  return answer[0] == kFound ? answer.substr(1) : "";
}

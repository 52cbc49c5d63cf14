#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "linux/linux_system.h"
#include "linux/safe_path.h"

namespace {

// Bytes of the socket's queue: a message takes about 1 KiB of it.
constexpr int kEventsQueued = 4 << 20;

// Where the kind of event lies in a message of the connector.
constexpr size_t kWhatAt = NLMSG_HDRLEN + offsetof(cn_msg, data) + offsetof(proc_event, what);

bool Send(int fd, uint32_t operation) {
  constexpr size_t kSize = NLMSG_HDRLEN + sizeof(cn_msg) + sizeof operation;
  alignas(nlmsghdr) char request[kSize] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = kSize;
  header->nlmsg_type = NLMSG_DONE;
  header->nlmsg_pid = static_cast<uint32_t>(getpid());
  auto* message = reinterpret_cast<cn_msg*>(request + NLMSG_HDRLEN);
  message->id = {CN_IDX_PROC, CN_VAL_PROC};
  // The answer carries ack + 1; its seq is the kernel's own count.
  message->ack = static_cast<uint32_t>(getpid());
  message->len = sizeof operation;
  std::memcpy(request + NLMSG_HDRLEN + sizeof(cn_msg), &operation, sizeof operation);
  return send(fd, request, kSize, 0) == static_cast<ssize_t>(kSize);
}

// Where an event's data lies, and in a fork's the four pids: the parent
// thread and its process, the child thread and its process.
constexpr size_t kDataAt = NLMSG_HDRLEN + sizeof(cn_msg) + offsetof(proc_event, event_data);
constexpr size_t kParentPidAt =
    kDataAt + offsetof(decltype(proc_event::event_data.fork), parent_pid);
constexpr size_t kParentTgidAt =
    kDataAt + offsetof(decltype(proc_event::event_data.fork), parent_tgid);
constexpr size_t kChildPidAt = kDataAt + offsetof(decltype(proc_event::event_data.fork), child_pid);
constexpr size_t kChildTgidAt =
    kDataAt + offsetof(decltype(proc_event::event_data.fork), child_tgid);

// Only starts of a program, renamings, the connector's answers, and the forks
// of a new process by a thread other than its process's main one reach the
// socket; the rest (exits, the forks of main threads and new threads, and the
// like, thousands a second on a busy machine) are dropped by the kernel
// before they are queued.
//
// Why those forks and no others. While the watch holds, no process bears the
// name (a process's name in the table is its main thread's). A process comes
// to bear it by starting a program (an exec event), by its main thread's
// renaming (a comm event), or by being born with it: a new process takes the
// name of the thread that forked it. A main thread that bears the name is a
// process that bears it, and so came to by one of these ways, told before it
// could fork. A new thread is no new process, and its name is not its
// process's. What is left is a new process forked by another thread, which
// may bear the name (a thread renames itself freely, and one that did so
// before the watch began sent no event since): that fork is let through, and
// the child's name read as a started program's is. The kernel names the
// child's real parent as the parent, which is the forking thread but for a
// fork with CLONE_PARENT, whose real parent is the forker's own: such a fork
// from a named thread of a process whose parent is a main thread is the one
// way left unseen, and a rare one.
bool KeepOnlyWaysToTheName(int fd) {
  constexpr uint32_t kAll = 0xffffffff;
  sock_filter code[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhatAt),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 12, 0),
      /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_COMM), 11, 0),
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_NONE), 10, 0),
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_FORK), 0, 8),
      // The forking thread is not its process's main one (the order of the
      // bytes does not matter to an equality) ...
      /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kParentPidAt),
      /* 6 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
      /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kParentTgidAt),
      /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 4, 0),
      // ... and the child is a new process, not a thread.
      /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kChildPidAt),
      /* 10 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
      /* 11 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kChildTgidAt),
      /* 12 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 1, 0),
      /* 13 */ BPF_STMT(BPF_RET | BPF_K, 0),
      /* 14 */ BPF_STMT(BPF_RET | BPF_K, kAll),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

union Message {
  nlmsghdr header;
  char bytes[256];
};

// The kind of the event in a message, and for an answer its error: copied
// out, since the event lies where its own alignment is not kept. False for a
// message too short to hold them.
bool EventIn(const Message& message, ssize_t size, uint32_t& what, uint32_t& error) {
  constexpr size_t kEventAt = NLMSG_HDRLEN + sizeof(cn_msg);
  constexpr size_t kErrorAt = kEventAt + offsetof(proc_event, event_data);
  if (size < static_cast<ssize_t>(kErrorAt + sizeof error)) return false;
  std::memcpy(&what, message.bytes + kWhatAt, sizeof what);
  std::memcpy(&error, message.bytes + kErrorAt, sizeof error);
  return true;
}

// Whether the process tgid bears name now; true where that cannot be told
// for want of a descriptor. A process that has gone bears no name.
bool Bears(int32_t tgid, const std::string& name) {
  // Most programs started on a busy machine have ended by the cycle that
  // reads their event; asking the kernel whether the pid lives costs a
  // third of failing to open its comm file.
  if (kill(tgid, 0) != 0 && errno == ESRCH) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(tgid));
  const Descriptor fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == EMFILE || errno == ENFILE;
  char comm[80];
  ssize_t got = read(fd.get(), comm, sizeof comm);
  if (got > 0 && comm[got - 1] == '\n') --got;
  return got >= 0 && std::string_view(comm, static_cast<size_t>(got)) == name;
}

class ConnectorChanges : public ProcessChanges {
 public:
  ConnectorChanges(Descriptor socket, const char* name)
      : m_socket(std::move(socket)), m_name(name) {}
  ~ConnectorChanges() override { Send(m_socket.get(), PROC_CN_MCAST_IGNORE); }

  bool Happened() override {
    // Many messages to a call: a busy machine starts dozens of programs a
    // second, and each is one message. Not more: the buffers lie on the
    // stack, whose pages stay resident once touched (64 of them took 20 KiB).
    constexpr unsigned kBatch = 16;
    Message messages[kBatch];
    iovec parts[kBatch];
    mmsghdr headers[kBatch] = {};
    for (unsigned i = 0; i < kBatch; ++i) {
      parts[i] = {&messages[i], sizeof messages[i]};
      headers[i].msg_hdr.msg_iov = &parts[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    bool happened = false;
    for (;;) {
      const int got = recvmmsg(m_socket.get(), headers, kBatch, MSG_DONTWAIT, nullptr);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return happened;
      // ENOBUFS: events were lost. Anything else: none can be trusted.
      if (got < 0) return true;
      for (int i = 0; i < got; ++i) {
        happened = happened || Towards(messages[i], headers[i].msg_len);
      }
      if (got < static_cast<int>(kBatch)) return happened;
    }
  }

 private:
  // Whether the event in message may have given a process the name. The
  // event comes once the name is set, so a process read after it shows the
  // name, or has changed again: another event, still to come.
  bool Towards(const Message& message, ssize_t size) const {
    uint32_t what = 0;
    uint32_t error = 0;
    if (!EventIn(message, size, what, error)) return true;
    if (what == proc_event::PROC_EVENT_COMM &&
        size >= static_cast<ssize_t>(kDataAt + sizeof(decltype(proc_event::event_data.comm)))) {
      decltype(proc_event::event_data.comm) renamed;
      std::memcpy(&renamed, message.bytes + kDataAt, sizeof renamed);
      return std::string_view(renamed.comm, strnlen(renamed.comm, sizeof renamed.comm)) == m_name;
    }
    if (what == proc_event::PROC_EVENT_EXEC &&
        size >= static_cast<ssize_t>(kDataAt + sizeof(decltype(proc_event::event_data.exec)))) {
      decltype(proc_event::event_data.exec) started;
      std::memcpy(&started, message.bytes + kDataAt, sizeof started);
      return Bears(started.process_tgid, m_name);
    }
    if (what == proc_event::PROC_EVENT_FORK &&
        size >= static_cast<ssize_t>(kDataAt + sizeof(decltype(proc_event::event_data.fork)))) {
      decltype(proc_event::event_data.fork) forked;
      std::memcpy(&forked, message.bytes + kDataAt, sizeof forked);
      return Bears(forked.child_tgid, m_name);
    }
    return what != proc_event::PROC_EVENT_NONE;
  }

  Descriptor m_socket;
  std::string m_name;
};

// Waits for the connector's answer to this process's subscription; false when
// it refused, or gave none: it stays silent towards a process outside the
// first PID and user namespaces, whose processes it would not report.
bool Subscribed(int fd) {
  for (;;) {
    Message message;
    const ssize_t got = recv(fd, &message, sizeof message, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    uint32_t what = 0;
    uint32_t error = 0;
    const auto* answer = reinterpret_cast<const cn_msg*>(message.bytes + NLMSG_HDRLEN);
    if (EventIn(message, got, what, error) && what == proc_event::PROC_EVENT_NONE &&
        answer->ack == static_cast<uint32_t>(getpid()) + 1) {
      return error == 0;
    }
  }
}

}  // namespace

std::unique_ptr<ProcessChanges> LinuxSystem::WatchProcessChanges(const char* name) {
  // The events name the processes of the machine's own /proc. A refusal
  // stands: a user's privileges and namespaces do not change under it.
  if (m_noProcessEvents || std::strcmp(m_procRoot, "/proc") != 0) return nullptr;
  m_noProcessEvents = true;
  Descriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (socket.get() < 0 || !KeepOnlyWaysToTheName(socket.get())) return nullptr;
  // Room for a second's events on a busy machine (threads naming themselves
  // come by the hundred): a full queue loses events, and the next cycle
  // reads the whole table. Only what is queued is charged to the kernel.
  const int room = kEventsQueued;
  setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !Send(socket.get(), PROC_CN_MCAST_LISTEN)) {
    return nullptr;
  }
  // The answer is queued before the request's send returns.
  if (!Subscribed(socket.get())) return nullptr;
  m_noProcessEvents = false;
  return std::make_unique<ConnectorChanges>(std::move(socket), name);
}

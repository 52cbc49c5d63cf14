/*
 * Answers the watchdog's questions about the system from the running kernel. The clocks and the
 * own pid are read here directly, and everything else is handed on to a helper. The status and the
 * head of the heartbeat both go through m_heartbeat, while emptying it works from the path alone.
 */
#include "linux/linux_system.h"

#include <unistd.h>

#include "linux/child_collection.h"
#include "linux/clock.h"
#include "linux/heartbeat_file.h"
#include "linux/pin.h"
#include "linux/proc_reader.h"
#include "linux/start_program.h"

// Widened before multiplying, so a 32-bit tv_sec cannot overflow; the division drops part
// milliseconds: 5 s and 1999999 ns give 5001.
int64_t LinuxSystem::SteadyMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

time_t LinuxSystem::WallSeconds() { return time(nullptr); }

void LinuxSystem::Pause(long ms) { PauseMs(ms); }

std::optional<FileStamp> LinuxSystem::HeartbeatStamp(const char* path) {
  return m_heartbeat.Stamp(path);
}

HeartbeatHead LinuxSystem::ReadHeartbeatHead(const char* path) { return m_heartbeat.Head(path); }

bool LinuxSystem::EmptyHeartbeat(const char* path) { return TruncateHeartbeat(path); }

int64_t LinuxSystem::OwnPid() { return getpid(); }

bool LinuxSystem::ListProcesses(const std::function<void(const ProcessEntry&)>& each) {
  return ListProcessDirectory(m_procRoot, each);
}

bool LinuxSystem::ReadEntry(int64_t pid, ProcessEntry& entry) {
  return PeekProcessEntry(pid, entry, m_procRoot);
}

std::unique_ptr<PinnedProcess> LinuxSystem::Pin(int64_t pid) { return PinProcess(pid); }

// Without the leading ::, the name would find this method itself and recurse without end.
void LinuxSystem::CollectEndedChildren() { ::CollectEndedChildren(); }

void LinuxSystem::CollectEndedChild(int64_t pid) { ::CollectEndedChild(pid); }

void LinuxSystem::StartCommand(const char* command) { StartProgram(command); }

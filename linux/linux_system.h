#ifndef WATCHDOG_LINUX_LINUX_SYSTEM_H
#define WATCHDOG_LINUX_LINUX_SYSTEM_H

#include "linux/heartbeat_file.h"
#include "proc/system.h"

/// The running kernel: the clocks, real pauses, the heartbeat file on disk,
/// the process table at procRoot (/proc, or a tree laid out like it), pidfds
/// and the framework's execute.
class LinuxSystem : public System {
 public:
  explicit LinuxSystem(const char* procRoot = "/proc") : m_procRoot(procRoot) {}
  const char* procRoot() const { return m_procRoot; }

  int64_t SteadyMs() override;
  time_t WallSeconds() override;
  void Pause(long ms) override;
  std::optional<FileStamp> HeartbeatStamp(const char* path) override;
  HeartbeatHead ReadHeartbeatHead(const char* path) override;
  bool EmptyHeartbeat(const char* path) override;
  int64_t OwnPid() override;
  bool ListProcesses(const std::function<void(const ProcessEntry&)>& each) override;
  bool ReadEntry(int64_t pid, ProcessEntry& entry) override;
  std::unique_ptr<PinnedProcess> Pin(int64_t pid) override;
  void CollectEndedChildren() override;
  void CollectEndedChild(int64_t pid) override;
  void StartCommand(const char* command) override;

 private:
  const char* m_procRoot;
  HeartbeatFile m_heartbeat;
};

#endif

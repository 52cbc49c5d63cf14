// The example launcher's figures as Prometheus sees them: the real
// node_exporter, on a free loopback port, reads the launcher's directory with
// its textfile collector while the real watchdog makes the program vanish
// and hang, and while launchers write at once; a poller scrapes it all along.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

/// s as the text format writes a label value: \, " and newline escaped.
std::string LabelValue(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

/// A directory that the launcher accepts: its user's, writable by no one else.
std::string MetricsDir(const TempDir& dir) {
  const std::string metrics = dir / "metrics";
  std::filesystem::create_directory(metrics);
  chmod(metrics.c_str(), 0755);
  return metrics;
}

/// The body of GET /metrics from 127.0.0.1:port, or nothing.
std::optional<std::string> Get(const std::string& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, n);
    }
  }
  close(fd);
  const size_t body = response.find("\r\n\r\n");
  if (response.compare(0, 5, "HTTP/") != 0 || response.find(" 200 ") > response.find('\n') ||
      body == std::string::npos) {
    return std::nullopt;
  }
  return response.substr(body + 4);
}

/// The value of the sample whose name and labels are series ("name{...}").
std::optional<double> Sample(const std::string& metrics, const std::string& series) {
  std::istringstream in(metrics);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

/// What node_exporter shows of one program.
struct Figures {
  std::optional<double> starts, last, probes;
};

/// The starts of every cause together, none when no cause is shown.
std::optional<double> Starts(const std::string& metrics, const std::string& name) {
  std::optional<double> sum;
  for (const char* reason : {"absent", "vanished", "hung", "requested", "unknown"}) {
    const std::optional<double> count =
        Sample(metrics,
               "wdog_starts_total{program=\"" + LabelValue(name) + "\",reason=\"" + reason + "\"}");
    if (count) sum = sum.value_or(0) + *count;
  }
  return sum;
}

Figures FiguresOf(const std::string& metrics, const std::string& name) {
  const std::string label = "{program=\"" + LabelValue(name) + "\"}";
  return {Starts(metrics, name), Sample(metrics, "wdog_last_start_timestamp_seconds" + label),
          Sample(metrics, "wdog_failed_probes_total" + label)};
}

/// Debian's node_exporter with the textfile collector alone, on directory,
/// at a free port of 127.0.0.1.
class NodeExporter {
 public:
  explicit NodeExporter(const std::string& directory) {
    const std::string binary = "/usr/bin/prometheus-node-exporter";
    if (access(binary.c_str(), X_OK) != 0) return;
    // A free port, taken by something else before the exporter binds it
    // at worst: then another.
    for (int attempt = 0; attempt < 3 && !m_process; ++attempt) {
      std::string port;
      close(e2e::ListenOnLoopback(port));
      if (port.empty()) continue;
      m_process = std::make_unique<e2e::Process>(
          std::vector<std::string>{binary, "--web.listen-address=127.0.0.1:" + port,
                                   "--collector.disable-defaults", "--collector.textfile",
                                   "--collector.textfile.directory=" + directory,
                                   "--web.disable-exporter-metrics"},
          directory + "/../node_exporter." + port + ".log");
      if (e2e::WaitFor(Seconds(15), [&] { return !m_process->Running() || Get(port); }) &&
          m_process->Running()) {
        m_port = port;
      } else {
        m_process.reset();
      }
    }
  }
  bool running() const { return m_process != nullptr; }
  const std::string& port() const { return m_port; }

 private:
  std::unique_ptr<e2e::Process> m_process;
  std::string m_port;
};

/// Scrapes node_exporter every period from its start until Stop(), and notes
/// what no scrape may show: a failed scrape, a textfile that did not parse,
/// a figure of a program seen before that is missing, or a count that went
/// down.
class Poller {
 public:
  Poller(const std::string& port, std::vector<std::string> names,
         std::chrono::milliseconds period = std::chrono::milliseconds(20))
      : m_port(port), m_names(std::move(names)), m_period(period), m_thread([this] { Run(); }) {}
  ~Poller() { Stop(); }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  int scrapes() const { return m_scrapes; }
  std::vector<std::string> Faults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
  }

 private:
  void Run() {
    std::map<std::string, Figures> seen;
    while (!m_stop) {
      const std::optional<std::string> metrics = Get(m_port);
      if (!metrics) {
        Fault("a scrape failed");
      } else {
        ++m_scrapes;
        if (Sample(*metrics, "node_textfile_scrape_error") != 0.0) {
          Fault("node_textfile_scrape_error is not 0:\n" + *metrics);
        }
        for (const std::string& name : m_names) Check(name, FiguresOf(*metrics, name), seen);
      }
      std::this_thread::sleep_for(m_period);
    }
  }

  void Check(const std::string& name, const Figures& now, std::map<std::string, Figures>& seen) {
    const bool any = now.starts || now.last || now.probes;
    if (seen.count(name) == 0) {
      if (any) seen[name] = now;
      if (!any) return;
    }
    Figures& before = seen[name];
    if (!now.starts || !now.last || !now.probes) {
      Fault("a figure of " + name + " is missing");
      return;
    }
    if (*now.starts < *before.starts || *now.probes < *before.probes || *now.last < *before.last) {
      Fault("a figure of " + name + " went down");
    }
    before = now;
  }

  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_faults.size() < 5) m_faults.push_back(what);
  }

  const std::string m_port;
  const std::vector<std::string> m_names;
  const std::chrono::milliseconds m_period;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_scrapes{0};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_faults;
  std::thread m_thread;
};

/// The wall-clock time at which pid was started (as a fork), to the clock tick.
double StartTime(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  std::istringstream in(ReadFile("/proc/uptime"));
  double uptime = 0;
  in >> uptime;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return testing_support::WallNow() - uptime + std::stod(field) / ticks;
}

/// The names in directory.
std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Three starts: the first at once, the second after the program vanished,
// the third after it hung. The probe fails while a file exists: its failures
// count, its successes do not, and no count starts over with an instance.
TEST(Metrics, NodeExporterShowsEveryStartThroughAVanishAndAHang) {
  TempDir dir;
  const std::string metrics = MetricsDir(dir);
  NodeExporter exporter(metrics);
  if (!exporter.running()) GTEST_SKIP() << "prometheus-node-exporter could not be started";
  e2e::Watched program(dir.path());
  e2e::Leftovers leftovers([&](pid_t pid) {
    return testing_support::CommandName(pid) == program.name ||
           e2e::Cmdline(pid).find(dir / "launcher/") != std::string::npos;
  });
  const std::string failing = dir / "probe-fails";
  const std::string launcher = e2e::InstallExamples(
      dir / "launcher",
      "PROGRAM=" + Quoted(dir / program.name) + "\nset -- " + Quoted(program.heartbeat) + " " +
          Quoted(program.control) + "\nHEARTBEAT=" + Quoted(program.heartbeat) +
          "\nMETRICS=" + Quoted(metrics) + "\nCHECK=" + Quoted("test ! -e " + failing) +
          "\nexport CHECK_EVERY=1\n");
  Poller poller(exporter.port(), {program.name});
  const auto figures = [&] { return FiguresOf(Get(exporter.port()).value_or(""), program.name); };
  // Each start shows with the time at which its instance was started.
  const auto expectStart = [&](size_t count) {
    SCOPED_TRACE("start " + std::to_string(count));
    EXPECT_TRUE(e2e::WaitFor(Seconds(5), [&] { return figures().starts == count; }))
        << "starts: " << figures().starts.value_or(-1);
    const double started = StartTime(program.Pids().back());
    EXPECT_GE(figures().last.value_or(0), std::floor(started) - 1);
    EXPECT_LE(figures().last.value_or(0), started + 10);
  };

  WriteFile(failing, "");
  WriteFile(program.heartbeat, "restart\n");
  e2e::Watchdog watchdog(dir.path(), {launcher, program.heartbeat, program.name});
  ASSERT_TRUE(e2e::WaitFor(Seconds(20), [&] { return program.Pids().size() == 1; }))
      << watchdog.Output();
  expectStart(1);
  EXPECT_TRUE(e2e::WaitFor(Seconds(10), [&] { return figures().probes >= 3; }))
      << "failed probes: " << figures().probes.value_or(-1);
  std::filesystem::remove(failing);
  // A failure under way is still counted: the figure settles first (seconds
  // under an emulator, where each write runs wdog-status and a loaded
  // machine has held one back by more than 3 s), then must stay. A probe
  // that succeeded and was counted would move it every second or two.
  const auto settle = std::chrono::seconds(testing_support::UnderEmulator() ? 10 : 3);
  double failed = figures().probes.value_or(-1);
  EXPECT_TRUE(e2e::WaitFor(Seconds(90), [&] {
    std::this_thread::sleep_for(settle);
    const double now = figures().probes.value_or(-1);
    return std::exchange(failed, now) == now;
  })) << "the failed probes never stopped being counted";
  std::this_thread::sleep_for(settle);
  EXPECT_EQ(failed, figures().probes.value_or(-1)) << "a probe that succeeded was counted";

  kill(program.Pids()[0], SIGKILL);
  ASSERT_TRUE(e2e::WaitFor(Seconds(40), [&] { return program.Pids().size() == 2; }))
      << watchdog.Output();
  expectStart(2);

  // Failing probes leave the file to the program, which stops renewing it.
  WriteFile(failing, "");
  program.Hang(program.Pids()[1]);
  ASSERT_NE(0, e2e::EndOf(program.Pids()[1], Seconds(100))) << "the hung program was not killed";
  ASSERT_TRUE(e2e::WaitFor(Seconds(40), [&] { return program.Pids().size() == 3; }))
      << watchdog.Output();
  expectStart(3);
  // A probe a second fails through the hang's 65 s; a loaded machine runs
  // fewer (22 seen at a load of 29 on 8 cores), but never only a handful.
  EXPECT_GT(figures().probes.value_or(-1), failed + 10) << "the failures during the hang";

  // Each start under its cause: the "restart" line, the vanish, the hang.
  const std::string shown = Get(exporter.port()).value_or("");
  for (const char* reason : {"requested", "vanished", "hung"}) {
    EXPECT_EQ(1, Sample(shown, "wdog_starts_total{program=\"" + program.name + "\",reason=\"" +
                                   reason + "\"}")
                     .value_or(-1))
        << reason << "\n"
        << shown;
  }
  // One file, and neither the pipe nor a temporary file left beside it. The
  // failing probes still write the figures, each through a temporary file
  // that stands there for a moment: only one that stays is left.
  const std::vector<std::string> one = {"wdog-" + program.name + ".prom"};
  EXPECT_TRUE(e2e::WaitFor(Seconds(5), [&] { return Entries(metrics) == one; }))
      << testing::PrintToString(Entries(metrics));
  poller.Stop();
  EXPECT_EQ(std::vector<std::string>{}, poller.Faults());
  EXPECT_GT(poller.scrapes(), 100);
  std::cout << "metrics: " << poller.scrapes() << " scrapes, " << figures().probes.value_or(-1)
            << " failed probes counted\n";
}

// Four launchers start at once, again and again, with a name that holds
// quotes, backslashes, a "\n" and a newline: node_exporter reads the name
// back as it was, counts every start, and sees no file half-written.
TEST(Metrics, LaunchersAtOnceLoseNoStartAndAnOddNameReadsBack) {
  // A start reads and writes the figures under the directory's lock, by two
  // runs of wdog-status after a third outside it; without the lock, two
  // starts whose spans overlap lose one. The four first starts come at once
  // and the spans are most of a start's time: with the lock taken out, 5
  // starts each lost 11 and 12 of 20 under the emulator, where each run of
  // wdog-status takes 0.3 s to seconds and the lock's turns come one at a
  // time. So there 5 each, not 50, which would take many minutes.
  const int each = testing_support::UnderEmulator() ? 5 : 50;
  TempDir dir;
  const std::string metrics = MetricsDir(dir);
  NodeExporter exporter(metrics);
  if (!exporter.running()) GTEST_SKIP() << "prometheus-node-exporter could not be started";
  const std::string stem = testing_support::UniqueName();
  const std::string name = stem + " \"q\" \\ \\n\nx";
  const std::string launcher =
      e2e::InstallExamples(dir.path(), "PROGRAM=/bin/true\nMETRICS=" + Quoted(metrics) +
                                           "\nMETRICS_NAME=" + Quoted(name) + "\n");
  Poller poller(exporter.port(), {name}, std::chrono::milliseconds(2));
  std::vector<std::unique_ptr<e2e::Process>> loops;
  for (int i = 0; i < 4; ++i) {
    loops.push_back(std::make_unique<e2e::Process>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "i=0; while [ $i -lt " + std::to_string(each) +
                                     " ]; do \"$0\" || exit; i=$((i + 1)); done",
                                 launcher},
        dir / ("loop" + std::to_string(i) + ".out")));
  }
  // Each start is waited for, not the whole run, which takes as long as the
  // machine's load makes the lock's turns.
  const auto started = [&] {
    size_t count = 0;
    for (const auto& loop : loops) {
      const std::string output = loop->Output();
      for (size_t at = output.find(": starting "); at != std::string::npos;
           at = output.find(": starting ", at + 1)) {
        ++count;
      }
    }
    return count;
  };
  const auto running = [&] {
    return std::any_of(loops.begin(), loops.end(), [](auto& loop) { return loop->Running(); });
  };
  for (size_t seen = 0; running(); seen = started()) {
    ASSERT_TRUE(e2e::WaitFor(Seconds(60), [&] { return started() > seen || !running(); }))
        << "no start for 60 s, " << seen << " so far";
  }
  for (auto& loop : loops) EXPECT_EQ(0, loop->WaitExit(Seconds(0)).value_or(-1)) << loop->Output();
  const std::string shown = Get(exporter.port()).value_or("");
  EXPECT_EQ(4 * each, FiguresOf(shown, name).starts.value_or(-1)) << shown;
  poller.Stop();
  EXPECT_EQ(std::vector<std::string>{}, poller.Faults());
  EXPECT_GT(poller.scrapes(), 50);
  // The file's name: the name's plain characters, and a checksum.
  const std::vector<std::string> entries = Entries(metrics);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(0u, entries[0].find("wdog-" + stem + "__q_____n_x-")) << entries[0];
}

// The count since boot: a file from this boot counts on, one from another
// boot (or one that is not the launcher's) from 0. Where others may write the
// directory, the launcher keeps no figures and starts the program anyway.
TEST(Metrics, StartsCountOnWithinABootAndFromZeroAfterIt) {
  const std::string boot = [] {
    std::string id = ReadFile("/proc/sys/kernel/random/boot_id");
    return id.substr(0, id.find('\n'));
  }();
  std::string otherBoot = boot;
  otherBoot[0] = otherBoot[0] == '0' ? '1' : '0';
  const auto file = [](const std::string& bootId) {
    return "wdog_starts_total{program=\"p\"} 41\n"
           "wdog_last_start_timestamp_seconds{program=\"p\"} 1000\n"
           "wdog_failed_probes_total{program=\"p\"} 7\n# boot " +
           bootId + "\n";
  };
  struct Case {
    const char* what;
    mode_t mode;         // of the directory
    std::string before;  // the program's file before the start; "-" for none
    double starts;       // after; -1 for no file
    double probes;
  };
  const Case kCases[] = {
      {"no file yet", 0755, "-", 1, 0},
      {"a file of this boot", 0755, file(boot), 42, 7},
      {"a file of another boot", 0755, file(otherBoot), 1, 0},
      {"a file that is not the launcher's", 0755, "wdog_starts_total{program=\"p\"} x\n", 1, 0},
      {"a directory that others may write", 0775, "-", -1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string metrics = MetricsDir(dir);
    chmod(metrics.c_str(), c.mode);
    const std::string path = metrics + "/wdog-p.prom";
    if (c.before != "-") WriteFile(path, c.before);
    const std::string launcher = e2e::InstallExamples(
        dir / "launcher",
        "PROGRAM=/bin/echo\nset -- started\nMETRICS=" + Quoted(metrics) + "\nMETRICS_NAME=p\n");
    const double before = testing_support::WallNow();
    e2e::Process launch({launcher}, dir / "launch.out");
    ASSERT_EQ(0, launch.WaitExit(Seconds(20)).value_or(-1)) << launch.Output();
    EXPECT_NE(std::string::npos, launch.Output().find("started\n")) << launch.Output();
    if (c.starts < 0) {
      EXPECT_FALSE(testing_support::Exists(path));
      EXPECT_NE(std::string::npos, launch.Output().find("no metrics: ")) << launch.Output();
      continue;
    }
    const std::string after = ReadFile(path);
    const Figures figures = FiguresOf(after, "p");
    EXPECT_EQ(c.starts, figures.starts.value_or(-1)) << after;
    EXPECT_EQ(c.probes, figures.probes.value_or(-1)) << after;
    EXPECT_GE(figures.last.value_or(0), std::floor(before));
    EXPECT_NE(std::string::npos, after.find("\n# boot " + boot + "\n")) << after;
  }
}

// wdog-status's textfile as node_exporter reads it: a watchdog up, with its
// program's start and its heartbeat's age, then down once SIGKILLed.
TEST(Metrics, WdogStatusTextfileShowsAWatchdogUpThenDown) {
  if (const std::string why = e2e::NoRuntimeDirectory(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string metrics = MetricsDir(dir);
  NodeExporter exporter(metrics);
  if (!exporter.running()) GTEST_SKIP() << "prometheus-node-exporter could not be started";
  e2e::Watched program(dir.path());
  program.StartDirectly();
  e2e::Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  const std::string name = std::filesystem::path(watchdog.executable()).filename();
  const passwd* user = getpwuid(geteuid());
  ASSERT_NE(nullptr, user);
  const std::string labels = "{program=\"" + program.name + "\",user=\"" + user->pw_name + "\"";
  const auto write = [&] {
    e2e::Process status({STATUS_BINARY, "--textfile", metrics, name}, dir / "status.out");
    EXPECT_EQ(0, status.WaitExit(Seconds(20)).value_or(-1)) << status.Output();
  };
  ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] {
    return ReadFile(watchdog.StatusPath())
               .find("program_pid=" + std::to_string(program.Pids().back())) != std::string::npos;
  }));
  write();
  std::string shown = Get(exporter.port()).value_or("");
  EXPECT_EQ(0, Sample(shown, "node_textfile_scrape_error").value_or(-1)) << shown;
  EXPECT_EQ(1, Sample(shown, "wdog_up" + labels + "}").value_or(-1)) << shown;
  EXPECT_EQ(0, Sample(shown, "wdog_degraded" + labels + "}").value_or(-1)) << shown;
  EXPECT_NEAR(StartTime(program.Pids().back()),
              Sample(shown, "wdog_program_start_time_seconds" + labels + "}").value_or(-1), 2)
      << shown;
  EXPECT_LE(Sample(shown, "wdog_heartbeat_age_seconds" + labels + "}").value_or(-1), 3) << shown;
  // node_exporter shows the labels in order of their names.
  EXPECT_EQ(0, Sample(shown, "wdog_watchdog_starts_total{program=\"" + program.name +
                                 "\",reason=\"vanished\",user=\"" + user->pw_name + "\"}")
                   .value_or(-1))
      << shown;

  kill(watchdog.pid(), SIGKILL);
  ASSERT_TRUE(watchdog.WaitExit(Seconds(10)));
  write();
  shown = Get(exporter.port()).value_or("");
  EXPECT_EQ(0, Sample(shown, "node_textfile_scrape_error").value_or(-1)) << shown;
  EXPECT_EQ(0, Sample(shown, "wdog_up" + labels + "}").value_or(-1)) << shown;
  EXPECT_FALSE(Sample(shown, "wdog_heartbeat_age_seconds" + labels + "}")) << shown;
  EXPECT_EQ(std::vector<std::string>{"wdog-status.prom"}, Entries(metrics));
}

// The program's user owns a directory on the metrics directory's path: after
// the start, it swaps the directory for its own with links named like the
// figures' files, or it links to a directory of root's. A probe fails every
// second, so the launcher writes all along. No file outside the directory
// named is ever written.
TEST(Metrics, NoFileOutsideTheMetricsDirectoryIsWrittenWhateverTheProgramsUserDoes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, whose launcher writes for another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
  struct Case {
    const char* what;
    bool swapAfterStart;
    bool linkInTheMiddle;
  };
  const Case kCases[] = {
      {"root's directory in the user's, swapped after the start", true, false},
      {"the user's link to a directory of root's", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string users = dir / "users";
    std::filesystem::create_directory(users);
    const std::string safe = dir / "safe";
    std::filesystem::create_directory(safe);
    chmod(safe.c_str(), 0755);
    const std::string secret = dir / "secret";
    WriteFile(secret, "root's\n");
    chmod(secret.c_str(), 0600);
    std::string metrics = users + "/metrics";
    if (c.linkInTheMiddle) {
      symlink(safe.c_str(), metrics.c_str());
      lchown(metrics.c_str(), nobody->pw_uid, nobody->pw_gid);
      metrics += "/";
    } else {
      std::filesystem::create_directory(metrics);
      chmod(metrics.c_str(), 0755);
    }
    lchown(users.c_str(), nobody->pw_uid, nobody->pw_gid);

    const std::string name = "wdt-" + testing_support::UniqueName(8);
    std::filesystem::copy_file("/bin/sleep", dir / name);
    const std::string launcher = e2e::InstallExamples(
        dir / "launcher",
        "PROGRAM=" + Quoted(dir / name) + "\nset -- 30\nHEARTBEAT=" + Quoted(dir / "heartbeat") +
            "\nMETRICS=" + Quoted(metrics) + "\nCHECK=false\nexport CHECK_EVERY=1\n");
    e2e::Leftovers leftovers([&](pid_t pid) {
      return testing_support::CommandName(pid) == name ||
             e2e::Cmdline(pid).find(dir / "launcher/") != std::string::npos;
    });
    e2e::Process launch({launcher}, dir / "launch.out");
    ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] {
      return launch.Output().find("starting ") != std::string::npos;
    })) << launch.Output();
    if (c.swapAfterStart) {
      // As the user may: a rename in its own directory, a directory of its
      // own in place, links in it.
      std::filesystem::rename(metrics, users + "/away");
      std::filesystem::create_directory(metrics);
      for (const std::string& file : {"wdog-" + name + ".prom", "wdog-" + name + ".prom.tmp"}) {
        symlink(secret.c_str(), (metrics + "/" + file).c_str());
        lchown((metrics + "/" + file).c_str(), nobody->pw_uid, nobody->pw_gid);
      }
      lchown(metrics.c_str(), nobody->pw_uid, nobody->pw_gid);
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));  // four failed probes at least
    // And a start, which writes whatever the probes did.
    e2e::Process again({launcher}, dir / "again.out");
    ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] {
      return again.Output().find("starting ") != std::string::npos;
    })) << again.Output();
    EXPECT_EQ("root's\n", ReadFile(secret)) << launch.Output();
    struct stat status {};
    ASSERT_EQ(0, stat(secret.c_str(), &status));
    EXPECT_EQ(0u, status.st_uid);
    EXPECT_EQ(std::vector<std::string>{}, Entries(safe));
    if (c.swapAfterStart) {
      // Root's directory was taken at the start; the user's in its place never.
      std::vector<std::string> links = {"wdog-" + name + ".prom", "wdog-" + name + ".prom.tmp"};
      EXPECT_EQ(links, Entries(metrics));
    } else {
      EXPECT_NE(std::string::npos, launch.Output().find("no metrics: ")) << launch.Output();
    }
  }
}

// Where the textfiles go as root: a directory of root's is taken also below
// another user's directory (Debian's /var/lib/prometheus/node-exporter lies
// in prometheus's), through directories alone; that user's link or its own
// directory at the path never.
TEST(Metrics, TheWriterTakesOnlyADirectoryOfItsOwnReachedWithoutALink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a directory to another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
  struct Case {
    const char* path;
    bool written;
  };
  const Case kCases[] = {
      {"users/roots", true},  {"users/roots/", true}, {"users/link", false},
      {"users/link/", false}, {"users/own", false},   {"safe", true},
  };
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string users = dir / "users";
  for (const std::string& made : {users, dir / "safe", users + "/roots", users + "/own"}) {
    std::filesystem::create_directory(made);
    chmod(made.c_str(), 0755);
  }
  symlink((dir / "safe").c_str(), (users + "/link").c_str());
  for (const std::string& given : {users, users + "/link", users + "/own"}) {
    lchown(given.c_str(), nobody->pw_uid, nobody->pw_gid);
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::string input = dir / "input";
    WriteFile(input, "wdt_probe 1\n");
    e2e::Process put({"/bin/sh", "-c",
                      std::string(STATUS_BINARY) + " --put-textfile '" + (dir / c.path) +
                          "' wdt.prom <'" + input + "'"},
                     dir / "put.out");
    EXPECT_EQ(c.written ? 0 : 4, put.WaitExit(Seconds(20)).value_or(-1)) << put.Output();
    const std::string target = dir / c.path + "/wdt.prom";
    EXPECT_EQ(c.written, std::filesystem::exists(target)) << put.Output();
    if (c.written) std::filesystem::remove(target);
  }
  EXPECT_EQ(std::vector<std::string>{}, Entries(dir / "safe"));
  EXPECT_EQ(std::vector<std::string>{}, Entries(users + "/own"));
}

// A name is any bytes its user gives: with quotes, backslashes, a newline or
// bytes that are not UTF-8, each one a file of its own of the launcher's and
// a record read by wdog-status as root does, node_exporter takes both files
// and shows every series, the others' too, each name as it was made UTF-8.
TEST(Metrics, NodeExporterTakesEveryNameWhateverBytesItHolds) {
  if (const std::string why = e2e::NoRuntimeDirectory(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string metrics = MetricsDir(dir);
  NodeExporter exporter(metrics);
  if (!exporter.running()) GTEST_SKIP() << "prometheus-node-exporter could not be started";
  const passwd* user = getpwuid(geteuid());
  ASSERT_NE(nullptr, user);
  const std::string stem = testing_support::UniqueName(8);
  struct Name {
    std::string bytes;
    std::string shown;  // the label value as node_exporter writes it
  };
  const Name kNames[] = {
      {stem + "-plain", stem + "-plain"},
      {stem + "-\xff\xfe", stem + "-\\\\xff\\\\xfe"},
      {stem + "-\xe2\x82", stem + "-\\\\xe2\\\\x82"},  // a character cut short
      {stem + " \"q\" \\ \n", stem + " \\\"q\\\" \\\\ \\n"},
      {stem + "-\xc3\xa9", stem + "-\xc3\xa9"},
  };
  // Records of this live process, one per name, where the watchdogs of this
  // user keep theirs.
  const std::string records = std::filesystem::path(e2e::Watchdog::StatusPathOf("x")).parent_path();
  std::filesystem::create_directories(records);
  std::vector<std::string> files;
  struct Cleanup {
    std::vector<std::string>& paths;
    ~Cleanup() {
      for (const std::string& path : paths) unlink(path.c_str());
    }
  } cleanup{files};
  std::vector<std::string> args = {STATUS_BINARY, "--textfile", metrics};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    const std::string watchdog = stem + "-" + std::to_string(i);
    std::string escaped;
    for (const char c : kNames[i].bytes) {  // as the record writes \ and newline
      escaped += c == '\n'   ? std::string("\\n")
                 : c == '\\' ? std::string("\\\\")
                             : std::string(1, c);
    }
    files.push_back(records + "/" + watchdog + ".status");
    WriteFile(files.back(), "pid=" + std::to_string(getpid()) + "\npid_start=" +
                                e2e::StartTicks(getpid()) + "\nname=" + escaped + "\n");
    args.push_back(watchdog);
    const std::string launcher =
        e2e::InstallExamples(dir / ("launcher" + std::to_string(i)),
                             "PROGRAM=/bin/true\nMETRICS=" + Quoted(metrics) +
                                 "\nMETRICS_NAME=" + Quoted(kNames[i].bytes) + "\n");
    e2e::Process launch({launcher}, dir / "launch.out");
    ASSERT_EQ(0, launch.WaitExit(Seconds(20)).value_or(-1)) << launch.Output();
  }
  e2e::Process status(args, dir / "status.out");
  ASSERT_EQ(0, status.WaitExit(Seconds(20)).value_or(-1)) << status.Output();

  const std::string shown = Get(exporter.port()).value_or("");
  EXPECT_EQ(0, Sample(shown, "node_textfile_scrape_error").value_or(-1)) << shown;
  for (const Name& name : kNames) {
    SCOPED_TRACE(name.shown);
    EXPECT_EQ(
        1, Sample(shown, "wdog_up{program=\"" + name.shown + "\",user=\"" + user->pw_name + "\"}")
               .value_or(-1))
        << shown;
    EXPECT_EQ(1,
              Sample(shown, "wdog_starts_total{program=\"" + name.shown + "\",reason=\"unknown\"}")
                  .value_or(-1))
        << shown;
  }
}

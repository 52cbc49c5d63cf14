// The watchdog started with a low descriptor limit: it takes what it needs
// where the hard limit allows, hands the program the limit it was given, and
// ends rather than supervise half-blind where the hard limit is too low.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Runs in the watchdog's starter, between fork and exec. The dynamic loader
// opens the framework's library before any code of the watchdog runs, so at
// a limit of 4 it needs descriptor 3 free: the starter leaves nothing else
// open (a test runner's own descriptors would otherwise be inherited).
e2e::InChild LimitDescriptors(rlim_t soft, rlim_t hard) {
  return [soft, hard] {
    if (close_range(3, ~0U, 0) != 0) _exit(125);
    const rlimit limit = {soft, hard};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  };
}

// The soft "Max open files" of pid; "" when it cannot be read.
std::string SoftDescriptorLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(sizeof "Max open files" - 1));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

}  // namespace

TEST(DescriptorLimits, ALowSoftLimitIsRaisedAndTheProgramGetsTheOneGiven) {
  const rlim_t kSoftLimits[] = {4, 5, 6, 7, 12};
  struct Row {
    rlim_t soft;
    TempDir dir;
    std::unique_ptr<Watched> program;
    pid_t first = 0;
    std::unique_ptr<Watchdog> watchdog;
  };
  std::vector<std::unique_ptr<Row>> rows;
  for (const rlim_t soft : kSoftLimits) {
    auto row = std::make_unique<Row>();
    row->soft = soft;
    row->program = std::make_unique<Watched>(row->dir.path());
    row->first = row->program->StartDirectly();
    row->watchdog = std::make_unique<Watchdog>(
        row->dir.path(),
        std::vector<std::string>{row->program->launcher, row->program->heartbeat,
                                 row->program->name},
        std::vector<std::string>{}, LimitDescriptors(soft, 4096));
    rows.push_back(std::move(row));
  }
  for (const auto& row : rows) {
    SCOPED_TRACE("soft limit " + std::to_string(row->soft));
    ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit,
                             [&] { return testing_support::Exists(row->watchdog->LockPath()); }))
        << "ended with " << row->watchdog->WaitExit(Seconds(0)).value_or(-1) << ": "
        << row->watchdog->Output();
  }

  // Unseen, a running program would be restarted after about 20 s.
  std::this_thread::sleep_for(Seconds(25));
  for (const auto& row : rows) {
    SCOPED_TRACE("soft limit " + std::to_string(row->soft));
    EXPECT_TRUE(row->program->Starts().empty()) << "restarted while it ran";
    EXPECT_EQ(std::vector<pid_t>{row->first}, row->program->Running());
  }

  // The shell that runs the launcher needs descriptors up to 10 for itself,
  // so only there can the restarted program show what it was given.
  Row& restarted = *rows.back();
  kill(restarted.first, SIGKILL);
  ASSERT_TRUE(e2e::WaitFor(Seconds(35), [&] {
    const std::vector<pid_t> running = restarted.program->Running();
    return running.size() == 1 && running[0] != restarted.first;
  })) << restarted.watchdog->Output();
  EXPECT_EQ(std::to_string(restarted.soft), SoftDescriptorLimitOf(restarted.program->Running()[0]));

  for (const auto& row : rows) WriteFile(row->program->heartbeat, "die\n");
  for (const auto& row : rows) {
    SCOPED_TRACE("soft limit " + std::to_string(row->soft));
    // Read at the next cycle; a loaded machine may hold that back a while.
    EXPECT_EQ(0, row->watchdog->WaitExit(e2e::kStartupLimit).value_or(-1)) << "\"die\" was not read";
    EXPECT_EQ(1u, row->program->Running().size());
    EXPECT_EQ("", row->watchdog->Output());
  }
}

TEST(DescriptorLimits, AHardLimitTooLowToRaiseEndsWithTheFatalMessage) {
  for (const rlim_t limit : {rlim_t{4}, rlim_t{7}, rlim_t{20}}) {
    SCOPED_TRACE("hard limit " + std::to_string(limit));
    TempDir dir;
    Watched program(dir.path());
    Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name}, {},
                      LimitDescriptors(limit, limit));
    EXPECT_EQ(1, watchdog.WaitExit(Seconds(10)).value_or(-1));
    // The framework may have said first what it could not open.
    EXPECT_NE(std::string::npos,
              watchdog.Output().find("[Watchdog]: Fatal error: Could not open /proc!\n"))
        << watchdog.Output();
    EXPECT_TRUE(program.Starts().empty());
  }
}

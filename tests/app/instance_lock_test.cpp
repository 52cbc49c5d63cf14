// The single-instance lock's name.
#include "app/instance_lock.h"

#include <gtest/gtest.h>

#include <string>

TEST(LockName, IsTheExecutablesFileNameWithoutItsLastExtensionThenTheLogin) {
  struct Case {
    const char* executable;
    const char* name;
  };
  const Case kCases[] = {
      {"/usr/bin/wdog", "wdog"},
      {"wdx.v1.bin", "wdx.v1"},
      {"./wd.a", "wd"},
      {"/opt/dir.d/wd", "wd"},  // a dot in the directory is no extension
      {".wd", ".wd"},           // nor is the dot of a hidden file
      {"/x/.wd.b", ".wd"},
      {"wd.", "wd"},
      {"/x/wd\xE9\xFF.bin", "wd\xE9\xFF"},  // bytes of no encoding stay as they are
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(std::string(c.name) + "alice", LockName(c.executable, "alice"));
  }
}

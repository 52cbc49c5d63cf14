// The directory listing in a buffer of our own, filled by the kernel a call
// at a time: every entry once, however the entries fall across buffers.
#include "linux/directory_entries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// The names listed from path with a buffer of Size bytes, sorted; false when
// the listing failed.
template <size_t Size>
bool List(const std::string& path, std::vector<std::string>& names) {
  const int dir = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool listed = ForEachEntry<Size>(dir, [&](const char* name) { names.emplace_back(name); });
  close(dir);
  std::sort(names.begin(), names.end());
  return listed;
}

}  // namespace

TEST(ForEachEntry, ListsEveryEntryOnceHoweverTheyFallAcrossBuffers) {
  // An entry takes its name, its terminating byte and 19 bytes, rounded up
  // to 8: a name of 12 takes 32, and 255 (the longest) 280.
  struct Case {
    const char* what;
    int files;
    size_t nameLength;
    bool (*list)(const std::string&, std::vector<std::string>&);
  };
  const Case kCases[] = {
      {"an empty directory", 0, 12, List<kEntriesBuffer>},
      {"one buffer's worth and more, many times", 400, 12, List<kEntriesBuffer>},
      {"the longest names, past one buffer", 40, 255, List<kEntriesBuffer>},
      {"a buffer that holds one longest entry: one a read", 6, 255, List<280>},
      {"a buffer of eight entries of 32 bytes", 50, 12, List<256>},
      {"a buffer whose end falls inside its third entry", 50, 12, List<80>},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> made = {".", ".."};
    for (int i = 0; i < c.files; ++i) {
      std::string name = std::to_string(i);
      name.insert(0, c.nameLength - name.size(), 'n');
      WriteFile(dir / name, "");
      made.push_back(name);
    }
    std::sort(made.begin(), made.end());
    std::vector<std::string> listed;
    EXPECT_TRUE(c.list(dir.path(), listed));
    EXPECT_EQ(made, listed);
  }
}

TEST(ForEachEntry, FailsWhereTheKernelGivesNoEntries) {
  TempDir dir;
  std::vector<std::string> listed;
  WriteFile(dir / "file", "");
  EXPECT_FALSE(List<kEntriesBuffer>(dir / "file", listed)) << "not a directory";
  WriteFile(dir / std::string(255, 'n'), "");
  listed.clear();
  EXPECT_FALSE(List<256>(dir.path(), listed)) << "an entry larger than the buffer";
}

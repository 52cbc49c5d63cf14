#include "linux/mapped_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/test_support.h"

using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// One mapping of a listing: its header and the fields that decide.
std::string Mapping(const char* header, int rss, int anonymous, int swap) {
  std::ostringstream text;
  text << header << "\nSize:                 64 kB\nRss:                 " << rss
       << " kB\nPss:                  4 kB\nAnonymous:            " << anonymous
       << " kB\nSwap:                 " << swap << " kB\nVmFlags: rd ex mr mw me\n";
  return text.str();
}

// The resident kilobytes of the own mapping that starts at address.
long ResidentKb(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(address));
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.compare(0, strlen(start), start) == 0) inside = true;
    if (inside && line.compare(0, 4, "Rss:") == 0) return std::stol(line.substr(4));
  }
  return -1;
}

}  // namespace

// Only a file's pages as the file has them are given up: never a page that
// the process wrote (a library's relocated constants), one that went to swap,
// a writable or an anonymous mapping's.
TEST(UnchangedFileRanges, KeepsOnlyResidentUnwrittenPagesOfFiles) {
  struct Case {
    const char* header;
    int rss, anonymous, swap;
    bool released;
  };
  const Case kCases[] = {
      {"7f0000000000-7f0000010000 r-xp 00026000 fe:00 1208 /usr/lib/libc.so.6", 60, 0, 0, true},
      {"7f0000010000-7f0000020000 r--p 001b9000 fe:00 1208 /usr/lib/libc.so.6", 16, 0, 0, true},
      {"7f0000020000-7f0000030000 r--s 00000000 fe:00 99 /usr/lib/gconv/a cache (deleted)", 28, 0,
       0, true},
      {"7f0000030000-7f0000040000 r--p 001bd000 fe:00 1208 /usr/lib/libc.so.6", 16, 16, 0, false},
      {"7f0000040000-7f0000050000 r--p 001c1000 fe:00 1208 /usr/lib/libc.so.6", 8, 0, 8, false},
      {"7f0000050000-7f0000060000 rw-p 001c5000 fe:00 1208 /usr/lib/libc.so.6", 8, 0, 0, false},
      {"7f0000060000-7f0000070000 r--p 00000000 00:00 0 ", 8, 0, 0, false},
      {"7f0000070000-7f0000080000 r-xp 00000000 fe:00 77 /opt/wdt/not yet run", 0, 0, 0, false},
  };
  std::string listing;
  for (const Case& c : kCases) listing += Mapping(c.header, c.rss, c.anonymous, c.swap);
  UnchangedFileRanges unchanged;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) unchanged.Take(line);

  std::string released;
  for (const PageRange& range : unchanged.ranges()) {
    char text[64];
    std::snprintf(text, sizeof text, "%lx ", static_cast<unsigned long>(range.from));
    released += text;
  }
  std::string expected;
  for (const Case& c : kCases) {
    if (c.released) expected += std::string(c.header, strchr(c.header, '-')) + " ";
  }
  EXPECT_EQ(expected, released);
}

// On the own process: a file's page that was only read goes from the page
// table and reads the same again; one written before the mapping was made
// read-only (as the loader does with relocated constants) keeps what was
// written.
TEST(ReleaseUnchangedFilePages, UnmapsReadPagesAndKeepsWrittenOnes) {
  TempDir dir;
  const std::string content(4 * 4096, 'f');
  WriteFile(dir / "file", content);
  const int fd = open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const size_t size = content.size();
  auto* read = static_cast<char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  auto* written =
      static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  close(fd);
  ASSERT_NE(MAP_FAILED, read);
  ASSERT_NE(MAP_FAILED, written);
  volatile char sum = 0;
  for (size_t at = 0; at < size; at += 4096) sum = sum + read[at];
  std::memset(written, 'w', size);
  ASSERT_EQ(0, mprotect(written, size, PROT_READ));
  ASSERT_GT(ResidentKb(read), 0);

  ReleaseUnchangedFilePages();

  EXPECT_EQ(0, ResidentKb(read));
  EXPECT_EQ(content, std::string(read, size));
  EXPECT_EQ(std::string(size, 'w'), std::string(written, size));
  munmap(read, size);
  munmap(written, size);
}

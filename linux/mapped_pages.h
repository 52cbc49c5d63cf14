#ifndef WATCHDOG_LINUX_MAPPED_PAGES_H
#define WATCHDOG_LINUX_MAPPED_PAGES_H

#include <cstdint>
#include <string_view>
#include <vector>

/// A range of the process's memory whose resident pages can be unmapped
/// without loss: mapped from a file, not writable, and holding no page of
/// its own (a written page of a private mapping, such as the relocated
/// constants of a library), so that a later touch maps the very same page
/// back from the file's cache.
struct PageRange {
  uintptr_t from = 0;
  uintptr_t to = 0;
};

/// Goes through a /proc/PID/smaps listing a line at a time and keeps the
/// ranges (PageRange) that have pages resident.
class UnchangedFileRanges {
 public:
  /// One line, without its newline.
  void Take(std::string_view line);
  /// The ranges, once the last line is taken.
  const std::vector<PageRange>& ranges();

 private:
  void Close();

  std::vector<PageRange> m_ranges;
  PageRange m_open;
  bool m_candidate = false;
  bool m_resident = false;
  bool m_changed = false;
};

/// Unmaps the resident pages of this process's UnchangedFileRanges: the code
/// and constants that its start-up, a scan or a restart mapped and its steady
/// cycle no longer runs through. On a virtual machine a wake-up costs more
/// for each page that the process has mapped, touched or not (doc/cost.md);
/// a page that a cycle needs again is mapped back at its first touch. Does
/// nothing where the listing cannot be read.
void ReleaseUnchangedFilePages(const char* smaps = "/proc/self/smaps");

#endif

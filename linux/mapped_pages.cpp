#include "linux/mapped_pages.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The value of a "Field:   N kB" line, or -1 where the line is another field.
long long Kilobytes(std::string_view line, std::string_view field) {
  if (line.substr(0, field.size()) != field) return -1;
  return std::strtoll(std::string(line.substr(field.size())).c_str(), nullptr, 10);
}

}  // namespace

void UnchangedFileRanges::Take(std::string_view line) {
  // A mapping's header: "from-to perms offset device inode [path]"; a
  // field's line starts with its name, never with a hex digit and a '-'.
  unsigned long long from = 0;
  unsigned long long to = 0;
  char perms[5] = {};
  unsigned long long offset = 0;
  char device[32] = {};
  unsigned long long inode = 0;
  const std::string text(line);
  if (std::sscanf(text.c_str(), "%llx-%llx %4s %llx %31s %llu", &from, &to, perms, &offset, device,
                  &inode) == 6) {
    Close();
    m_open = {static_cast<uintptr_t>(from), static_cast<uintptr_t>(to)};
    // A file's mapping (an inode) that cannot be written to.
    m_candidate = inode != 0 && perms[1] != 'w';
    return;
  }
  if (const long long rss = Kilobytes(line, "Rss:"); rss >= 0) m_resident = rss > 0;
  // A private page that the process wrote, resident or gone to swap.
  if (const long long own = Kilobytes(line, "Anonymous:"); own > 0) m_changed = true;
  if (const long long swapped = Kilobytes(line, "Swap:"); swapped > 0) m_changed = true;
}

const std::vector<PageRange>& UnchangedFileRanges::ranges() {
  Close();
  return m_ranges;
}

void UnchangedFileRanges::Close() {
  if (m_candidate && m_resident && !m_changed) m_ranges.push_back(m_open);
  m_candidate = m_resident = m_changed = false;
}

void ReleaseUnchangedFilePages(const char* smaps) {
  FILE* listing = std::fopen(smaps, "re");
  if (listing == nullptr) return;
  UnchangedFileRanges unchanged;
  char* line = nullptr;
  size_t capacity = 0;
  for (ssize_t got; (got = getline(&line, &capacity, listing)) > 0;) {
    std::string_view text(line, static_cast<size_t>(got));
    if (text.back() == '\n') text.remove_suffix(1);
    unchanged.Take(text);
  }
  std::free(line);
  std::fclose(listing);
  // Only the page table's entries go; the pages stay in the file's cache.
  for (const PageRange& range : unchanged.ranges()) {
    madvise(reinterpret_cast<void*>(range.from), range.to - range.from, MADV_DONTNEED);
  }
}

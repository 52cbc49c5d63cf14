#include "linux/descriptor_limit.h"

#include <algorithm>

DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit.startedWith) != 0) return limit;
  constexpr rlim_t kWanted = kDescriptorsNeeded + kNamesHeldAtMost;
  // RLIM_INFINITY is the largest value, so it compares as enough.
  if (limit.startedWith.rlim_cur >= kWanted) return limit;
  rlimit raised = limit.startedWith;
  raised.rlim_cur = std::min<rlim_t>(limit.startedWith.rlim_max, kWanted);
  limit.raised = setrlimit(RLIMIT_NOFILE, &raised) == 0;
  return limit;
}

bool HasDescriptorsNeeded() {
  rlimit limit{};
  // RLIM_INFINITY is the largest value, so it compares as enough.
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= kDescriptorsNeeded;
}

void RestoreDescriptorLimit(const DescriptorLimit& limit) {
  if (limit.raised) setrlimit(RLIMIT_NOFILE, &limit.startedWith);
}

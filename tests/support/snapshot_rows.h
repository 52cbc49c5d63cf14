#ifndef WATCHDOG_TESTS_SUPPORT_SNAPSHOT_ROWS_H
#define WATCHDOG_TESTS_SUPPORT_SNAPSHOT_ROWS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "proc/process_table.h"

namespace testing_support {

using Rows = std::vector<std::pair<int64_t, std::string>>;

/// The pids and names of a snapshot, in its order, to compare with a table.
inline Rows RowsOf(const ProcessTable& table) {
  Rows rows;
  for (const ProcessEntry& entry : table) rows.emplace_back(entry.pid, entry.name);
  return rows;
}

}  // namespace testing_support

#endif

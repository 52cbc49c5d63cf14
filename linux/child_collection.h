#ifndef WATCHDOG_LINUX_CHILD_COLLECTION_H
#define WATCHDOG_LINUX_CHILD_COLLECTION_H

#include <cstdint>

/// Collects every ended child of this process.
void CollectEndedChildren();

/// Collects pid if it is an ended child of this process.
void CollectEndedChild(int64_t pid);

#endif

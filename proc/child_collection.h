#ifndef WATCHDOG_PROC_CHILD_COLLECTION_H
#define WATCHDOG_PROC_CHILD_COLLECTION_H

#include <cstdint>

/// Collects at most one ended child of this process.
void CollectOneEndedChild();

/// Collects pid if it is an ended child of this process.
void CollectEndedChild(int64_t pid);

#endif

#pragma once

#include "fs/ScanContext.h"

// How a file-system event is to be checked: what its poster asks of the
// filter and of the CheckFileOnFSEventJob that reads the path. A value; core
// thread.
struct FSEventCheckParams {
  // The strategy takes the event whatever the entry's state, and the path is
  // read again by a job even when its information is at hand.
  bool forceJob = false;
  // The folder scanner hears whether the event was processed.
  bool notifyScanner = false;
  // When the parent is not in the tree, the path itself is posted again
  // after its parent.
  bool selfRepost = false;
  // A vanished path without a parent entry counts as removed only once the
  // folder's drive answered its test.
  bool checkMutexOnRemoval = false;
  // With isIgnoredKnown, isIgnored answers the ignore test and no list is
  // consulted.
  bool isIgnored = false;
  bool isIgnoredKnown = false;
  ScanContext context;
};

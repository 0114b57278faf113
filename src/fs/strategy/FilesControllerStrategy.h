#pragma once

// How a folder takes changes (its sync mode): the policy object of a files
// controller. So far the one question the core asks of it. Core thread.
class FilesControllerStrategy {
 public:
  virtual ~FilesControllerStrategy() = default;

  // True when the folder may change files only while a shared-locks server
  // grants it locks.
  virtual bool RequiresSharedLocksServer() const { return false; }
};

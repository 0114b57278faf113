#pragma once

// How a folder takes changes (its sync mode): the policy object of a files
// controller. So far the questions the core asks of it. Core thread.
class FilesControllerStrategy {
 public:
  virtual ~FilesControllerStrategy() = default;

  // True when the folder may change files only while a shared-locks server
  // grants it locks.
  virtual bool RequiresSharedLocksServer() const { return false; }
  // Nothing of the strategy's own is under way (the shutdown waits for it).
  virtual bool IsIdle() const { return true; }
  // The folder keeps system placeholders for files not on disk; no
  // strategy of this agent does.
  virtual bool SupportsPlaceholders() const { return false; }
};

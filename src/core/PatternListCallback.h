#pragma once

class PatternList;

// The listener of a pattern list's owner. Called on the core thread with the
// list's write lock held, after a rebuild in which some feed brought new
// content: it may only record or schedule work, never call the list's locking
// operations.
class PatternListCallback {
 public:
  virtual void OnPatternListUpdated(PatternList* list) = 0;

 protected:
  ~PatternListCallback() = default;
};

#pragma once

#include "core/MCFeed.h"
#include "core/PatternList.h"

// The list kind of the shared-locks server's ignore texts. Only its console
// feed exists, registered so that a stored form naming it is read back.
class SharedLocksIgnoreList : public PatternList {
 public:
  // The console's text, one regular expression per line.
  class ManagementClientFeed : public PatternList::MCFeed {
   public:
    static constexpr const char* kTypeName = "N21SharedLocksIgnoreList20ManagementClientFeedE";
    const char* GetName() const override { return "SharedLocksManagementClientFeed"; }
    bool IsRegex() const override { return true; }
  };
};

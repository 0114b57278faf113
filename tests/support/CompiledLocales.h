#pragma once

#include <string>
#include <vector>

#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

// Locales compiled by localedef into a folder of the test's own, so that a
// test runs under them whether or not the machine has them installed:
// LOCPATH points at the folder for the life of the object. Each name is a
// locale "ll_CC.UTF-8" built from the source ll_CC; one that cannot be built
// fails the test. One test owns it.
class CompiledLocales {
 public:
  explicit CompiledLocales(const std::vector<std::string>& names);

 private:
  TempFolder folder_;
  ScopedEnv path_;
};

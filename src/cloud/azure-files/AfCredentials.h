#pragma once

#include <string>

#include "cloud/util/AzureAccountCredentials.h"

// The credentials of an Azure Files account or share; the public Azure Files
// endpoint unless the console names another.
struct AfCredentials : AzureAccountCredentials {
  AfCredentials();
  explicit AfCredentials(const BencodedDict& console);
  AfCredentials(const AfCredentials&) = default;
  AfCredentials& operator=(const AfCredentials&) = default;

  bool operator==(const AfCredentials& other) const { return Equals(other); }
  // Account-level credentials for the share that shareKey ("<account>/<share>")
  // names; an unchanged copy when shareKey belongs to another account.
  static AfCredentials Extend(const AfCredentials& account, const std::string& shareKey);
};

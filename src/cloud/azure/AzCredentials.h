#pragma once

#include <string>

#include "cloud/util/AzureAccountCredentials.h"

// The credentials of an Azure Blob account or container; the public Azure
// Blob endpoint unless the console names another. The storage emulator's
// account with its published key on 127.0.0.1 speaks plain http.
struct AzCredentials : AzureAccountCredentials {
  AzCredentials();
  explicit AzCredentials(const BencodedDict& console);
  AzCredentials(const AzCredentials&) = default;
  AzCredentials& operator=(const AzCredentials&) = default;

  bool operator==(const AzCredentials& other) const { return Equals(other); }
  // Account-level credentials for the container that containerKey
  // ("<account>/<container>") names; an unchanged copy for another account.
  static AzCredentials Extend(const AzCredentials& account, const std::string& containerKey);
};

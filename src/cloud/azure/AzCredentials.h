#pragma once

#include "cloud/util/AzureAccountCredentials.h"

// The credentials of a folder in Azure Blob Storage, the service's public endpoint
// unless set otherwise.
struct AzCredentials : AzureAccountCredentials {
  static constexpr const char* kDefaultEndpoint = "blob.core.windows.net";

  AzCredentials() : AzureAccountCredentials(kDefaultEndpoint) {}
  bool operator==(const AzCredentials&) const = default;
};

#pragma once

#include "cloud/util/AzureAccountCredentials.h"

// The credentials of a folder in Azure Files, the service's public endpoint
// unless set otherwise.
struct AfCredentials : AzureAccountCredentials {
  static constexpr const char* kDefaultEndpoint = "file.core.windows.net";

  AfCredentials() : AzureAccountCredentials(kDefaultEndpoint) {}
  bool operator==(const AfCredentials&) const = default;
};

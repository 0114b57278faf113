#pragma once

#include <string>

// The credentials of a folder in Google Cloud Storage, as the credentials store keeps them.
// So far only where the folder's storage answers: its endpoint host, the
// service's public one unless set otherwise. A value; any thread.
struct GSCredentials {
  static constexpr const char* kDefaultEndpoint = "storage.googleapis.com";

  std::string endpoint = kDefaultEndpoint;
};

#pragma once

#include <string>

// The credentials of a folder in S3, as the credentials store keeps them.
// So far only where the folder's storage answers: its endpoint host, the
// service's public one unless set otherwise. A value; any thread.
struct S3Credentials {
  static constexpr const char* kDefaultEndpoint = "s3.amazonaws.com";

  std::string endpoint = kDefaultEndpoint;
};

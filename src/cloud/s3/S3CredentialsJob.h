#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "cloud/s3/S3Credentials.h"
#include "fs/Worker.h"

// One fetch of the instance role's temporary keys from the instance-metadata
// service (a PUT for a session token, a GET of the role name, a GET of its
// keys), run on a disk I/O thread. The callback gets the result exactly once:
// at completion, or when the job is destroyed without having completed; a
// result without a security token is a failed fetch.
class S3CredentialsJob : public Worker::Job {
 public:
  using Callback = std::function<void(S3Credentials&&)>;
  // Each request gives up after this long without an answer.
  static constexpr std::chrono::seconds kRequestTimeout{5};

  S3CredentialsJob(std::string metadataBase, Callback callback);
  ~S3CredentialsJob() override;

  bool Execute() override;
  bool Complete() override;
  const char* GetName() const override { return "S3CredentialsJob"; }

  // The three requests against the service at base ("http://host[:port]");
  // true with the keys in result, false (result untouched) on any failure,
  // which is logged.
  static bool Fetch(const std::string& base, S3Credentials& result);

 private:
  std::string base_;
  Callback callback_;
  S3Credentials result_;
};

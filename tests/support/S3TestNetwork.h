#pragma once

// What the S3 back-end's tests talk through: the network of
// CloudTestNetwork, S3 connections on loopback with the emulator's key
// pair, and the emulator itself (the npm @20minutes/s3rver package, in a
// folder of the test's own, path style on 127.0.0.1).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/s3/S3ConnectionTraits.h"
#include "cloud/s3/requests/S3Request.h"
#include "support/CloudTestNetwork.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

using S3Connection = CloudConnection<S3Request, S3Credentials>;

// A whole HTTP answer for the scripted responder.
inline std::string S3Answer(const std::string& status, const std::string& headers,
                            const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string BytesText(const ByteVector& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class S3TestNetwork : public CloudTestNetwork {
 public:
  ~S3TestNetwork() {
    if (serving_) HttpConnectionPool::SetCurrent(saved_);
    CloudStorage::Instance().GetStorage<S3Credentials>()->Clear();
  }

  static S3Credentials Credentials(int port, const std::string& bucket) {
    S3Credentials credentials;
    credentials.bucket = bucket;
    credentials.region = "us-east-1";
    credentials.endpoint = "127.0.0.1:" + std::to_string(port);
    credentials.proto = "http";
    credentials.auth_type = S3Credentials::kAuthAccessKey;
    credentials.access_id = Secrets::String(std::string("S3RVER"));
    credentials.access_secret = Secrets::String(std::string("S3RVER"));
    return credentials;
  }

  std::shared_ptr<S3Connection> Connect(const S3Credentials& credentials, int32_t tries = 1) {
    return CloudTestNetwork::Connect<S3Request>(credentials, tries);
  }

  // The back-end's own connections (file information, listings, handles)
  // find the pool and the bucket's credentials where the agent keeps them.
  void Serve(const S3Credentials& credentials) {
    if (!serving_) saved_ = HttpConnectionPool::SetCurrent(Pool());
    serving_ = true;
    CloudStorage::Instance().GetStorage<S3Credentials>()->Set(credentials, true);
  }

 private:
  HttpConnectionPool* saved_ = nullptr;
  bool serving_ = false;
};

// The emulator with one bucket, stopped when the object goes; over https
// with a certificate and its key when given them.
class S3rver {
 public:
  explicit S3rver(const std::string& bucket = "bkt", const std::string& certificate = "",
                  const std::string& key = "")
      : scheme_(certificate.empty() ? "http" : "https") {
    std::vector<std::string> command = {"node", SourceDir() + "/tools/s3rver-run.js",
                                        folder_.Path(), bucket};
    if (!certificate.empty()) {
      command.push_back(certificate);
      command.push_back(key);
    }
    program_ = std::make_unique<RunningProgram>(command, folder_.Path(), folder_ / "server.log");
    EXPECT_TRUE(
        WaitFor([&] { return !ReadFileText(folder_ / "port").empty(); }, std::chrono::seconds(30)))
        << ReadFileText(folder_ / "server.log");
    port_ = atoi(ReadFileText(folder_ / "port").c_str());
  }
  ~S3rver() { program_->Stop(); }

  int Port() const { return port_; }
  std::string Url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string scheme_;
  TempFolder folder_;
  std::unique_ptr<RunningProgram> program_;
  int port_ = 0;
};

// Debian's aws, the reference client, on an emulator with its key pair and
// nothing of the machine's own configuration.
class AwsCli {
 public:
  explicit AwsCli(std::string url) : url_(std::move(url)) {}

  bool Run(const std::vector<std::string>& arguments, std::string& output) const {
    std::vector<std::string> command = {"aws", "--endpoint-url", url_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command, output);
  }
  bool Run(const std::vector<std::string>& arguments) const {
    std::string output;
    const bool done = Run(arguments, output);
    EXPECT_TRUE(done) << output;
    return done;
  }

 private:
  std::string url_;
  ScopedEnv id_{"AWS_ACCESS_KEY_ID", "S3RVER"};
  ScopedEnv secret_{"AWS_SECRET_ACCESS_KEY", "S3RVER"};
  ScopedEnv region_{"AWS_DEFAULT_REGION", "us-east-1"};
  ScopedEnv config_{"AWS_CONFIG_FILE", "/dev/null"};
  ScopedEnv credentials_{"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"};
  ScopedEnv metadata_{"AWS_EC2_METADATA_DISABLED", "true"};
};

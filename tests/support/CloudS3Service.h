#pragma once

// The S3 emulator (npm @20minutes/s3rver through tools/s3rver-run.js) and
// its reference clients (boto3 through tools/cloud-folder/s3-objects.py, and
// aws) for the tests of cloud folders kept in S3.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/ReferenceClient.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

// The emulator with one bucket, on 127.0.0.1 in the test's namespace.
class CloudS3Service {
 public:
  explicit CloudS3Service(const std::string& bucket) : bucket_(bucket) {}
  // With a certificate and its key, over https.
  bool Start(const std::string& certificate = std::string(),
             const std::string& certificateKey = std::string()) {
    RunTool({"rm", "-f", folder_ / "port"});
    std::vector<std::string> command = {"node", SourceDir() + "/tools/s3rver-run.js",
                                        folder_.Path(), bucket_};
    if (!certificate.empty()) command.insert(command.end(), {certificate, certificateKey});
    program_ = std::make_unique<RunningProgram>(command, folder_.Path(), folder_ / "server.log");
    if (!WaitFor([&] { return !ReadFileText(folder_ / "port").empty(); },
                 std::chrono::seconds(60))) {
      return false;
    }
    port_ = atoi(ReadFileText(folder_ / "port").c_str());
    client_ = std::make_unique<ReferenceClient>(
        std::vector<std::string>{"python3", SourceDir() + "/tools/cloud-folder/s3-objects.py"},
        std::vector<std::string>{Url(), bucket_});
    return port_ > 0;
  }
  ~CloudS3Service() {
    if (program_) program_->Stop();
  }
  int Port() const { return port_; }
  RunningProgram& Program() { return *program_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& Bucket() const { return bucket_; }
  // The files the emulator keeps for the bucket's objects.
  std::string Objects() const {
    return RunTool({"find", folder_ / ("data/" + bucket_), "-type", "f"}).output;
  }

  // The reference client's view of the prefix (once started).
  ToolResult Client(const std::string& prefix, const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {prefix};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return client_ ? client_->Run(command) : ToolResult{};
  }
  // Writes and deletes through the reference client.
  bool Aws(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {"env",
                                        "AWS_ACCESS_KEY_ID=S3RVER",
                                        "AWS_SECRET_ACCESS_KEY=S3RVER",
                                        "AWS_DEFAULT_REGION=us-east-1",
                                        "AWS_CONFIG_FILE=/dev/null",
                                        "AWS_SHARED_CREDENTIALS_FILE=/dev/null",
                                        "aws",
                                        "--endpoint-url",
                                        Url()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ToolResult result = RunTool(command);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.exitCode == 0;
  }

 private:
  std::string bucket_;
  TempFolder folder_;
  std::unique_ptr<RunningProgram> program_;
  std::unique_ptr<ReferenceClient> client_;
  int port_ = 0;
};

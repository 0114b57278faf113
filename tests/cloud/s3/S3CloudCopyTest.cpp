// A tree to the emulator and back through qm-cloud-copy, the agent started
// as it always is; the reference client reads what it wrote, and it reads
// what the reference client wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cloud/s3/S3FSBridgeImpl.h"
#include "cloud/s3/requests/S3HeadObjectRequest.h"
#include "fs/FSBridge.h"
#include "fs/SyncFileInfo.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/S3TestNetwork.h"
#include "support/SeededFiles.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

class S3CloudCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::pair<std::string, size_t>> files = {
        {"empty", 0},
        {"one", 1},
        {"d\xC3\xB6r/below", 5242879},
        {"d\xC3\xB6r/part", 5242880},
        {"d\xC3\xB6r/deeper/above", 5242881},
        {"\xE6\x97\xA5\xE6\x9C\xAC.bin", 23 * 1048576},
    };
    uint32_t seed = 1;
    for (const auto& [name, size] : files) {
      fs::create_directories((fs::path(folder_ / "from") / name).parent_path());
      std::ofstream(fs::path(folder_ / "from") / name, std::ios::binary)
          << SeededContent(size, seed++);
    }
    fs::create_directories(fs::path(folder_ / "from") / "empty folder");
    fs::create_directories(folder_ / "back");
    fs::create_directories(folder_ / "storage");
  }

  std::string Credentials(const std::string& secret) {
    return folder_.Write("credentials-" + secret + ".json",
                         "{\"bucket\":\"bkt\",\"region\":\"us-east-1\",\"accessID\":\"S3RVER\","
                         "\"accessSecret\":\"" +
                             secret + "\",\"authType\":\"key\",\"endpoint\":\"127.0.0.1:" +
                             std::to_string(server_.Port()) + "\",\"useSSL\":false}");
  }
  ToolResult Copy(const std::string& secret, bool keep) {
    std::vector<std::string> command = {
        QM_CLOUD_COPY_PROGRAM, "--credentials", Credentials(secret), "--from", folder_ / "from",
        "--to", "cloud://s3/us-east-1/bkt/tree", "--back", folder_ / "back", "--nodaemon",
        "--storage", folder_ / "storage", "--log", folder_ / "agent.log"};
    if (keep) command.push_back("--keep");
    return RunTool(command);
  }

  S3rver server_;
  TempFolder folder_;
};

TEST_F(S3CloudCopyTest, ATreeGoesUpAndComesBackEqual) {
  const ToolResult copied = Copy("S3RVER", true);
  ASSERT_EQ(copied.exitCode, 0) << copied.output << ReadFileText(folder_ / "agent.log");
  for (const char* step : {"step upload ", "step list ", "step download "}) {
    EXPECT_NE(copied.output.find(step), std::string::npos) << copied.output;
  }
  const fs::path from = folder_ / "from";
  const fs::path back = folder_ / "back";
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path mirror = back / fs::relative(entry.path(), from);
    ASSERT_TRUE(fs::exists(mirror)) << mirror;
    if (entry.is_regular_file()) {
      ++files;
      EXPECT_EQ(ReadFileText(entry.path()), ReadFileText(mirror)) << mirror;
    }
  }
  EXPECT_EQ(files, 6u);

  // The reference client reads every object equal, with its metadata.
  AwsCli aws(server_.Url());
  ASSERT_TRUE(aws.Run({"s3", "cp", "--recursive", "s3://bkt/tree", folder_ / "aws"}));
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(ReadFileText(entry.path()),
              ReadFileText(fs::path(folder_ / "aws") / fs::relative(entry.path(), from)))
        << entry.path();
  }
  std::string head;
  ASSERT_TRUE(aws.Run({"s3api", "head-object", "--bucket", "bkt", "--key", "tree/one"}, head));
  for (const char* name : {"\"mode\"", "\"mtime\"", "\"vqzhash\""}) {
    EXPECT_NE(head.find(name), std::string::npos) << head;
  }

  // Without --keep the tree goes at the end.
  const ToolResult again = Copy("S3RVER", false);
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_NE(again.output.find("step delete "), std::string::npos);
  std::string listing;
  aws.Run({"s3api", "list-objects-v2", "--bucket", "bkt", "--prefix", "tree/"}, listing);
  EXPECT_EQ(listing.find("\"Key\""), std::string::npos) << listing;
}

TEST_F(S3CloudCopyTest, WhatTheReferenceClientWroteReadsThroughTheBridge) {
  AwsCli aws(server_.Url());
  const std::string content = SeededContent(6 * 1048576 + 3, 9);
  const std::string file = folder_.Write("upload", content);
  ASSERT_TRUE(aws.Run({"s3", "cp", file, "s3://bkt/aws/up load.bin"}));
  S3TestNetwork network;
  network.Serve(S3TestNetwork::Credentials(server_.Port(), "bkt"));
  const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kS3);
  const std::string path = "cloud://s3/us-east-1/bkt/aws/up load.bin";
  const SyncFileInfo info = bridge->CreateFileInfo(path);
  ASSERT_TRUE(info.IsFile()) << info.GetError().Format(false);
  EXPECT_EQ(info.GetSize(), static_cast<int64_t>(content.size()));
  const std::shared_ptr<SyncHandle> handle = bridge->CreateHandle(path, SyncHandle::kTypeFile);
  ASSERT_TRUE(handle->Open(0));
  std::string read(content.size(), '\0');
  IOResult result;
  ASSERT_EQ(handle->ReadAsync(read.data(), read.size(), 0, &result), content.size())
      << result.error.Format(false);
  EXPECT_EQ(read, content);

  // A wrong secret: refused once, not retried, access denied.
  S3Credentials wrong = S3TestNetwork::Credentials(server_.Port(), "bkt");
  wrong.access_secret = Secrets::String(std::string("not-the-secret"));
  auto connection = network.Connect(wrong, 10);
  LogCapture log(0xFFFFFFFF);
  auto head = std::make_shared<S3HeadObjectRequest>("aws/up load.bin");
  connection->Request(head);
  EXPECT_EQ(head->result.error.http_code, 403);
  EXPECT_EQ(head->result.error.system_error, EACCES);
  EXPECT_EQ(log.CountContaining("retrying"), 0u);
}

}  // namespace

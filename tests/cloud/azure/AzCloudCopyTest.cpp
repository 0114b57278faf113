// A tree to the emulator and back through qm-cloud-copy, the agent started
// as it always is; the service's client library reads what it wrote, and it
// reads what the client library wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cloud/azure/requests/AzGetContainerPropertiesRequest.h"
#include "fs/FSBridge.h"
#include "fs/SyncFileInfo.h"
#include "support/AzureBlobTestNetwork.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/ScopedEnv.h"
#include "support/SeededFiles.h"
#include "support/TempFolder.h"
#include "support/TrustedTestCa.h"

namespace fs = std::filesystem;

namespace {

// qm-cloud-copy of folder's tree to the container "cont" of the emulator's
// account and back into its "back", the agent's storage and log there too.
std::vector<std::string> CopyCommand(const TempFolder& folder, const std::string& credentials,
                                     bool keep, const std::string& tree = "from",
                                     const std::string& target = "tree",
                                     const std::string& storage = "storage",
                                     const std::string& log = "agent.log") {
  // The agent's storage and log lie under the temporary folder, so each run keeps its state apart
  // from the machine's own. The tree is restored directly into "back", without the target's name
  // in between.
  std::vector<std::string> command = {
      QM_CLOUD_COPY_PROGRAM,
      "--credentials",
      credentials,
      "--from",
      folder / tree,
      "--to",
      std::string("cloud://azure/") + CloudEndpoints::kEmulatorAccount + "/cont/" + target,
      "--back",
      folder / "back",
      "--nodaemon",
      "--storage",
      folder / storage,
      "--log",
      folder / log};
  // Without the flag the uploaded tree is deleted at the end of the run, so a test that wants to
  // read the blobs afterwards has to pass keep.
  if (keep) command.push_back("--keep");
  return command;
}

// GoogleTest builds the fixture anew for each test, so each has its own emulator, container and
// tree, and pays for writing the large files again.
class AzCloudCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sizes sit on edges: nothing, one byte, the two sides of 32768, and one byte past 100
    // MiB, which is 104857601. The names add nested folders and UTF-8 outside ASCII, which must
    // survive both the URL and the listing.
    const std::vector<std::pair<std::string, size_t>> files = {
        {"empty", 0},
        {"one", 1},
        {"d\xC3\xB6r/below", 32767},
        {"d\xC3\xB6r/part", 32768},
        {"d\xC3\xB6r/deeper/above", 100 * 1048576 + 1},
        {"\xE6\x97\xA5\xE6\x9C\xAC.bin", 30 * 1048576},
    };
    uint32_t seed = 1;
    for (const auto& [name, size] : files) {
      // An ofstream does not create folders, so the parents come first. Each file has a seed of
      // its own, so two files swapped on the way would not compare equal. The unnamed stream
      // closes at the end of its statement, which puts the content on disk before the copy starts.
      fs::create_directories((fs::path(folder_ / "from") / name).parent_path());
      std::ofstream(fs::path(folder_ / "from") / name, std::ios::binary)
          << SeededContent(size, seed++);
    }
    // No file lies below this folder, so it comes back only if the copy carries folders in their
    // own right.
    fs::create_directories(fs::path(folder_ / "from") / "empty folder");
    fs::create_directories(folder_ / "back");
    fs::create_directories(folder_ / "storage");
    // The container has to exist before the first copy, which uploads into it.
    client_.Run({"create", "cont"});
  }

  // Returns the path of the written file, which goes to --credentials. The key is pasted into the
  // JSON as it is, so it must not hold characters that JSON would need escaped. The endpoint names
  // the emulator's own port on the loopback address, without TLS.
  std::string Credentials(const std::string& key) {
    return folder_.Write("credentials.json",
                         std::string("{\"account\":\"") + CloudEndpoints::kEmulatorAccount +
                             "\",\"container\":\"cont\",\"key\":\"" + key +
                             "\",\"authType\":\"key\",\"endpoint\":\"127.0.0.1:" +
                             std::to_string(azurite_.Port()) + "\",\"useSSL\":false}");
  }
  ToolResult Copy(const std::string& key, bool keep, const std::string& tree = "from",
                  const std::string& target = "tree") {
    return RunTool(CopyCommand(folder_, Credentials(key), keep, tree, target));
  }

  // The order of these members matters: client_ is initialised from azurite_.Port(), and C++
  // initialises members in the order they are declared, so azurite_ has to stay above it.
  Azurite azurite_;
  AzureBlobClient client_{azurite_.Port()};
  TempFolder folder_;
};

TEST_F(AzCloudCopyTest, ATreeGoesUpAndComesBackEqual) {
  // The tree is kept in the container because the loop below reads each blob with the client
  // library.
  const ToolResult copied = Copy(CloudEndpoints::kEmulatorAccountKey, true);
  ASSERT_EQ(copied.exitCode, 0) << copied.output << ReadFileText(folder_ / "agent.log");
  const fs::path from = folder_ / "from";
  const fs::path back = folder_ / "back";
  size_t files = 0;
  // The walk goes over the source, so whatever is missing in back is found. Folders are checked
  // for existence alone, the empty one included; contents are compared for files.
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path mirror = back / fs::relative(entry.path(), from);
    ASSERT_TRUE(fs::exists(mirror)) << mirror;
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(ReadFileText(entry.path()), ReadFileText(mirror)) << mirror;
    // The client library reads every blob equal, with the metadata.
    const std::string name = "tree/" + fs::relative(entry.path(), from).string();
    // The download goes to the same file in each round and replaces the one before, so the
    // comparison has to follow directly.
    ASSERT_TRUE(client_.Run({"get", "cont", name, folder_ / "client"}));
    EXPECT_EQ(ReadFileText(entry.path()), ReadFileText(folder_ / "client")) << name;
    std::string properties;
    ASSERT_TRUE(client_.Run({"props", "cont", name}, properties));
    // Just the presence of the metadata keys is checked, not their values.
    for (const char* pair : {"\"mode\"", "\"mtime\"", "\"vqzhash\""}) {
      EXPECT_NE(properties.find(pair), std::string::npos) << name << properties;
    }
  }
  // The six files made in SetUp. The count keeps the loop from passing because it met no files.
  EXPECT_EQ(files, 6u);

  // Without --keep the tree goes at the end: shown on a small tree, since
  // the large one takes minutes under the sanitizers on two cores.
  fs::create_directories(folder_ / "small/sub");
  std::ofstream(fs::path(folder_ / "small/sub/file"), std::ios::binary) << SeededContent(40000, 9);
  // Emptied first, so that files left by the first run cannot stand in for restored ones.
  fs::remove_all(folder_ / "back");
  fs::create_directories(folder_ / "back");
  const ToolResult again = Copy(CloudEndpoints::kEmulatorAccountKey, false, "small", "small");
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(ReadFileText(folder_ / "back/sub/file"), ReadFileText(folder_ / "small/sub/file"));
  // The tool reports the deletion as a step of its own, which shows that it ran.
  EXPECT_NE(again.output.find("step delete "), std::string::npos);
}

TEST_F(AzCloudCopyTest, WhatTheClientLibraryWroteReadsThroughTheBridge) {
  // Just over 6 MiB, 6291459 bytes, so the length is not a round number; the blob's name has a
  // space in it as well.
  const std::string content = SeededContent(6 * 1048576 + 3, 9);
  ASSERT_TRUE(client_.Run({"put", "cont", "lib/up load.bin", folder_.Write("upload", content)}));
  S3TestNetwork network;
  // The serving has to be in place before the bridge is used, since the path names the account and
  // container but neither the port nor the key.
  AzureServing serving(network, AzureTestCredentials(azurite_.Port(), "cont"));
  const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kAzureBlob);
  const std::string path =
      std::string("cloud://azure/") + CloudEndpoints::kEmulatorAccount + "/cont/lib/up load.bin";
  const SyncFileInfo info = bridge->CreateFileInfo(path);
  ASSERT_TRUE(info.IsFile()) << info.GetError().Format(false);
  EXPECT_EQ(info.GetSize(), static_cast<int64_t>(content.size()));
  const std::shared_ptr<SyncHandle> handle = bridge->CreateHandle(path, SyncHandle::kTypeFile);
  ASSERT_TRUE(handle->Open(0));
  // The buffer has its full size before the read, which asks for the whole content at offset 0. A
  // return of fewer bytes would be a failure here, not a reason to read on.
  std::string read(content.size(), '\0');
  IOResult result;
  ASSERT_EQ(handle->ReadAsync(read.data(), read.size(), 0, &result), content.size())
      << result.error.Format(false);
  EXPECT_EQ(read, content);

  // A wrong key: refused once, not retried, access denied.
  AzCredentials wrong = AzureTestCredentials(azurite_.Port(), "cont");
  wrong.key = Secrets::String(std::string("d3Jvbmcta2V5"));
  auto connection = AzureConnect(network, wrong, 10);
  // Set up before the request so that it would catch a retry line; started later, the count of 0
  // below would prove nothing.
  LogCapture log(0xFFFFFFFF);
  auto request = std::make_shared<AzGetContainerPropertiesRequest>();
  connection->Request(request);
  // The error keeps both views, the service's 403 and the EACCES it is turned into for callers.
  EXPECT_EQ(request->response.error.http_code, 403);
  EXPECT_EQ(request->response.error.system_error, EACCES);
  EXPECT_EQ(log.CountContaining("retrying"), 0u);
}

// The emulator over https with a certificate of a test CA that the built
// program trusts in place of the system's store: a tree with a file above
// the smallest part goes up and comes back, and the client library, trusting
// the same CA, reads it. (A refused certificate: GSCloudCopyTest.)
TEST(AzCloudCopyTlsTest, OverHttpsTrustedThroughTheTestCa) {
  TempFolder folder;
  // The CA's folder has to exist before TrustedTestCa writes into it, and back and storage before
  // the tool runs.
  for (const char* made : {"ca", "back", "storage"}) {
    fs::create_directories(folder / made);
  }
  const TrustedTestCa ca(folder / "ca", "/CN=Azure test CA");
  ca.Issue("server", "localhost,IP:127.0.0.1");
  // One byte past 5 MiB, 5242881, is the file above the smallest part. The other two are an empty
  // blob and a single byte.
  const std::vector<std::pair<std::string, size_t>> files = {
      {"empty", 0}, {"d\xC3\xB6r/one", 1}, {"d\xC3\xB6r/deeper/above", 5 * 1048576 + 1}};
  uint32_t seed = 31;
  for (const auto& [name, size] : files) {
    fs::create_directories((fs::path(folder / "from") / name).parent_path());
    std::ofstream(fs::path(folder / "from") / name, std::ios::binary)
        << SeededContent(size, seed++);
  }
  // The emulator gets the certificate and key files when it is constructed, so both must have been
  // issued by then.
  Azurite azurite(std::string(), std::string(), ca.Path("server.crt"), ca.Path("server.key"));
  // Node reads this variable when a process starts, so it has to be set before the client's first
  // run below.
  ScopedEnv nodeTrust("NODE_EXTRA_CA_CERTS", ca.CaPath().c_str());
  const AzureBlobClient client(azurite.Port(), "https");
  ASSERT_TRUE(client.Run({"create", "cont"}));
  const std::string credentials = folder.Write(
      "credentials.json",
      std::string("{\"account\":\"") + CloudEndpoints::kEmulatorAccount +
          "\",\"container\":\"cont\",\"key\":\"" + CloudEndpoints::kEmulatorAccountKey +
          "\",\"authType\":\"key\",\"endpoint\":\"127.0.0.1:" + std::to_string(azurite.Port()) +
          "\",\"useSSL\":true}");

  // Trusting wraps the command so that the tool alone sees the test CA; this process and the
  // system's store stay as they were.
  const ToolResult copied = RunTool(ca.Trusting(CopyCommand(folder, credentials, true)));
  ASSERT_EQ(copied.exitCode, 0) << copied.output << ReadFileText(folder / "agent.log");
  // The bundle was replaced for the program alone.
  EXPECT_EQ(ReadFileText(kSystemCaBundle).find(ReadFileText(ca.CaPath())), std::string::npos);
  // Each file is compared twice, as restored by the tool and as read by the client library, so a
  // fault that cancels out between upload and download would still show.
  for (const auto& [name, size] : files) {
    const fs::path original = fs::path(folder / "from") / name;
    EXPECT_EQ(ReadFileText(original), ReadFileText(fs::path(folder / "back") / name)) << name;
    ASSERT_TRUE(client.Run({"get", "cont", "tree/" + name, folder / "client"}));
    EXPECT_EQ(ReadFileText(original), ReadFileText(folder / "client")) << name;
  }
}

}  // namespace

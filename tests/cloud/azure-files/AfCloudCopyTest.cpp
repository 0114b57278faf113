// A tree to the double and back through qm-cloud-copy, the agent started as
// it always is; and the bridge over the double's TLS mode, trusted through
// the test CA and refused without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/CryptoFactory.h"
#include "fs/FSBridge.h"
#include "fs/SyncFileInfo.h"
#include "support/AzureFilesDouble.h"
#include "support/RunTool.h"
#include "support/SeededFiles.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMiB = 1048576;

TEST(AfCloudCopyTest, ATreeGoesUpAndComesBackEqual) {
  AfDouble service;
  service.Share("s");
  TempFolder folder;
  // The sizes surround the 4 MiB range limit: one byte below, exactly on it and one byte above. At
  // that limit 21 MiB makes five full ranges and one of 1 MiB. Names outside ASCII and a deep
  // folder go through path encoding and directory creation.
  const std::vector<std::pair<std::string, size_t>> files = {
      {"empty", 0},
      {"one", 1},
      {"d\xC3\xB6r/below", 4 * kMiB - 1},
      {"d\xC3\xB6r/range", 4 * kMiB},
      {"d\xC3\xB6r/a/b/c/d/above", 4 * kMiB + 1},
      {"\xE6\x97\xA5\xE6\x9C\xAC.bin", 21 * kMiB},
  };
  // Each file gets its own seed, so contents that ended up under another file's name would not
  // compare equal.
  uint32_t seed = 1;
  for (const auto& [name, size] : files) {
    fs::create_directories((fs::path(folder / "from") / name).parent_path());
    std::ofstream(fs::path(folder / "from") / name, std::ios::binary)
        << SeededContent(size, seed++);
  }
  // No file lies in this folder, so it reaches the mirror only if directories are copied for their
  // own sake.
  fs::create_directories(fs::path(folder / "from") / "empty folder");
  fs::create_directories(folder / "back");
  fs::create_directories(folder / "storage");
  // The port is known only once the double runs, so the credentials are written here. Their
  // account and container are the ones the cloud path below names, and SSL is off because this
  // double was started without TLS.
  const std::string credentials = folder.Write(
      "credentials.json", "{\"account\":\"acct\",\"container\":\"s\",\"key\":\"" +
                              std::string(CloudEndpoints::kEmulatorAccountKey) +
                              "\",\"authType\":\"key\",\"endpoint\":\"127.0.0.1:" +
                              std::to_string(service.Port()) + "\",\"useSSL\":false}");
  const ToolResult copied = RunTool(
      {QM_CLOUD_COPY_PROGRAM, "--credentials", credentials, "--from", folder / "from", "--to",
       "cloud://af/acct/s/tree", "--back", folder / "back", "--nodaemon", "--storage",
       folder / "storage", "--log", folder / "agent.log", "--keep"});
  // Stops here on failure, since comparing the trees would only add noise; the agent's log is cut
  // to its first 6000 bytes.
  ASSERT_EQ(copied.exitCode, 0) << copied.output << service.Output()
                               << ReadFileText(folder / "agent.log").substr(0, 6000);

  const fs::path from = folder / "from";
  size_t compared = 0;
  // The walk follows the source tree: every entry must exist in the mirror, but only regular files
  // are counted and compared by content.
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path relative = fs::relative(entry.path(), from);
    const fs::path mirror = fs::path(folder / "back") / relative;
    ASSERT_TRUE(fs::exists(mirror)) << mirror;
    if (!entry.is_regular_file()) continue;
    ++compared;
    const std::string content = ReadFileText(entry.path());
    EXPECT_EQ(content, ReadFileText(mirror)) << mirror;
    // The service's own client reads the same bytes.
    std::string output;
    // The running number gives each download a flat name of its own, so files from nested folders
    // need no directories here.
    const std::string copy = folder / ("sdk-" + std::to_string(compared));
    ASSERT_TRUE(service.RunSdk({"read", "s", "tree/" + relative.string(), copy}, output))
        << output;
    EXPECT_EQ(ReadFileText(copy), content) << relative;
  }
  // Without this count the loop would also pass if it had met no files; all six listed ones must
  // have been compared.
  EXPECT_EQ(compared, files.size());
}

// The other tests take the double's answers for the service's, so its behaviour is checked here
// with the service's own client.
TEST(AfCloudCopyTest, TheDoubleAnswersTheServicesOwnClient) {
  AfDouble service;
  std::string output;
  EXPECT_TRUE(service.RunSdk({"check", "sdk"}, output)) << output << service.Output();
}

TEST(AfCloudCopyTest, WhatTheServicesOwnClientWroteReadsThroughTheBridge) {
  AfDouble service;
  service.Share("s");
  TempFolder folder;
  // Longer than one 4 MiB range and not a multiple of it, so the read below has to join a full
  // part and a shorter one.
  const std::string content = SeededContent(5 * kMiB + 3, 9);
  const std::string local = folder.Write("upload", content);
  std::string output;
  ASSERT_TRUE(service.RunSdk({"write", "s", "up/d\xC3\xB6r/up load.bin", local}, output)) << output;

  AfTestNetwork network;
  AfTestNetwork::Serve(AfTestNetwork::Credentials(service.Port()));
  const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kAzureFiles);
  // The enumeration stands on its first entry as soon as it is created. Only a file further down
  // was uploaded, so the folder listed here was made on the way to it.
  DirectoryEnum listing = bridge->CreateDirectoryEnum("cloud://af/acct/s/up");
  ASSERT_FALSE(listing.IsEmpty());
  EXPECT_EQ(listing->GetName(), "d\xC3\xB6r");
  EXPECT_EQ(listing->GetEntryType(), static_cast<uint32_t>(SyncHandle::kTypeFolder));
  const std::string path = "cloud://af/acct/s/up/d\xC3\xB6r/up load.bin";
  const SyncFileInfo info = bridge->CreateFileInfo(path);
  ASSERT_TRUE(info.IsFile()) << info.GetError().Format(false);
  EXPECT_EQ(info.GetSize(), static_cast<int64_t>(content.size()));
  // The whole content is asked for in one read at offset 0, and a short count would fail the test.
  const std::shared_ptr<SyncHandle> handle = bridge->CreateHandle(path, SyncHandle::kTypeFile);
  ASSERT_TRUE(handle->Open(0));
  std::string read(content.size(), '\0');
  IOResult result;
  ASSERT_EQ(handle->ReadAsync(read.data(), static_cast<uint32_t>(read.size()), 0, &result),
            content.size())
      << result.error.Format(false);
  EXPECT_EQ(read, content);
}

// Builds a test CA and a server certificate signed by it in a temporary folder. The trusted CA
// locations are set through a free function and outlive a test, so the destructor resets them for
// whatever runs next in the process.
class AfTlsTest : public ::testing::Test {
 protected:
  AfTlsTest() : certificates_(folder_.Path()) {
    certificates_.MakeKey("ca");
    certificates_.MakeSelfSigned("ca", "/CN=Test CA", "ca");
    certificates_.MakeIssued("server", "/CN=127.0.0.1", "ca", false, "");
    // Issued again for the address the double listens on.
    folder_.Write("server.ext", "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n");
    certificates_.OpenSsl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey",
                           "ca.key", "-CAcreateserial", "-days", "2", "-sha256", "-extfile",
                           "server.ext", "-out", "server.crt"});
  }
  ~AfTlsTest() override { SetTrustedCaLocations({}); }

  // Writes and reads a file through the bridge; false when a step failed,
  // with its error.
  bool RoundTrip(const std::string& content, ErrorInfo& error) {
    const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kAzureFiles);
    const std::string path = "cloud://af/acct/s/secure.bin";
    const std::shared_ptr<SyncHandle> writer = bridge->CreateHandle(path, SyncHandle::kTypeFile);
    if (!writer->Open(2)) {
      error = writer->GetLastError();
      return false;
    }
    IOResult result;
    // Failed opens leave their error in the handle, failed transfers in the result, so each step
    // copies it from its own place.
    if (writer->WriteAsync(content.data(), static_cast<uint32_t>(content.size()), 0, &result) !=
        content.size()) {
      error = result.error;
      return false;
    }
    // The writer is closed before the reader opens, so the reader does not depend on anything the
    // writer may still hold back.
    writer->Close();
    const std::shared_ptr<SyncHandle> reader = bridge->CreateHandle(path, SyncHandle::kTypeFile);
    if (!reader->Open(0)) {
      error = reader->GetLastError();
      return false;
    }
    std::string read(content.size(), '\0');
    if (reader->ReadAsync(read.data(), static_cast<uint32_t>(read.size()), 0, &result) !=
        content.size()) {
      error = result.error;
      return false;
    }
    // Content that differs also gives false, but then the error is left as the caller passed it.
    return read == content;
  }

  // Must stay declared before certificates_, which takes this folder's path in its constructor and
  // is destroyed first.
  TempFolder folder_;
  TestCertificates certificates_;
};

TEST_F(AfTlsTest, TrustedThroughTheTestCaAndRefusedWithout) {
  AfDouble service({"--tls", certificates_.Path("server.crt"), certificates_.Path("server.key")});
  service.Share("s");
  AfCredentials credentials = AfTestNetwork::Credentials(service.Port());
  credentials.proto = "https";
  const std::string caPath = certificates_.Path("ca.crt");
  // The entry holds a bare pointer into caPath, which is why the path is a named string and not a
  // temporary.
  const TrustedCaLocation trusted[] = {{caPath.c_str(), false}};
  SetTrustedCaLocations(trusted);
  {
    // The block ends this network before the second one is set up, so the trusted connections go
    // with it.
    AfTestNetwork network;
    AfTestNetwork::Serve(credentials);
    ErrorInfo error;
    EXPECT_TRUE(RoundTrip(SeededContent(5 * kMiB, 3), error))
        << error.Format(false) << service.Output();
  }

  // Only the system's usual stores, and a pool of its own (no kept
  // connection): the test CA is unknown there.
  SetTrustedCaLocations({});
  AfTestNetwork network;
  AfTestNetwork::Serve(credentials);
  // With the log emptied, the check at the end shows that the refused handshake let no request
  // through to the service.
  service.ClearLog();
  const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kAzureFiles);
  const SyncFileInfo info = bridge->CreateFileInfo("cloud://af/acct/s/secure.bin");
  EXPECT_FALSE(info.IsFile());
  EXPECT_EQ(info.GetError().sync_error, SE_ENC_PEER_VERIFY_ERROR) << info.GetError().Format(false);
  EXPECT_TRUE(service.Requests().empty());
}

}  // namespace

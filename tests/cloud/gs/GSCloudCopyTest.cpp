// A tree to the Cloud Storage double and back through qm-cloud-copy, the
// agent started as it always is, in a child with its own network and
// /etc/hosts; boto3, an independent client, reads every object the agent
// wrote, and the bridge reads what boto3 wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fs/FSBridge.h"
#include "fs/SyncFileInfo.h"
#include "support/GSDouble.h"
#include "support/GSTestNetwork.h"
#include "support/NetNamespaceChild.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/SeededFiles.h"
#include "support/TempFolder.h"
#include "support/TrustedTestCa.h"

namespace fs = std::filesystem;

namespace gs_cloud_copy_test {

bool Has(const std::string& output, const std::string& line) {
  return output.find(line + "\n") != std::string::npos;
}

TEST(GSCloudCopyTest, ATreeGoesUpComesBackEqualAndBoto3ReadsIt) {
  TempFolder folder;
  const fs::path from = folder / "from";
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
    fs::create_directories((from / name).parent_path());
    std::ofstream(from / name, std::ios::binary) << SeededContent(size, seed++);
  }
  fs::create_directories(from / "empty folder");
  for (const char* made : {"back", "storage", "boto3"}) fs::create_directories(folder / made);
  const std::string upload = SeededContent(6 * 1048576 + 3, 9);
  const std::string uploadFile = folder.Write("upload", upload);

  const std::string output = RunInNetNamespaceWithHosts(
      GSDouble::Hosts(),
      [&](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server;
        const std::string endpoint = "gs.test:" + std::to_string(server.Port());
        const std::string credentials = folder.Write(
            "credentials.json",
            "{\"bucket\":\"bkt\",\"project\":\"proj-1\",\"accessID\":\"GOOG1TESTID\","
            "\"accessSecret\":\"testsecret\",\"authType\":\"key\",\"endpoint\":\"" +
                endpoint + "\",\"useSSL\":false}");
        const ToolResult copied =
            RunTool({QM_CLOUD_COPY_PROGRAM, "--credentials", credentials, "--from", from, "--to",
                     "cloud://gs/proj-1/bkt/tree", "--back", folder / "back", "--keep",
                     "--nodaemon", "--storage", folder / "storage", "--log",
                     folder / "agent.log"});
        say("copy exit " + std::to_string(copied.exitCode));
        if (copied.exitCode != 0) say(copied.output + ReadFileText(folder / "agent.log"));
        say("uploads in parts " + std::to_string(server.Count("POST complete")));

        std::string listed;
        const bool boto3 =
            RunProgram({"python3", SourceDir() + "/tools/gcs-double/boto3-tree.py",
                        "http://" + endpoint, "tree", folder / "boto3", uploadFile},
                       listed);
        say("boto3 ran " + std::to_string(boto3));
        for (size_t start = 0; start < listed.size();) {
          const size_t end = listed.find('\n', start);
          say(listed.substr(start, end - start));
          if (end == std::string::npos) break;
          start = end + 1;
        }

        // What boto3 wrote in parts reads through the bridge.
        GSTestNetwork network;
        network.Serve(server.Credentials());
        const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kGoogleCloudStorage);
        const std::string path = "cloud://gs/proj-1/bkt/boto3/up load.bin";
        const SyncFileInfo info = bridge->CreateFileInfo(path);
        const std::shared_ptr<SyncHandle> handle = bridge->CreateHandle(path, SyncHandle::kTypeFile);
        handle->Open(0);
        std::string read(upload.size(), '\0');
        IOResult result;
        const uint32_t count = handle->ReadAsync(read.data(), static_cast<uint32_t>(read.size()),
                                                 0, &result);
        say("bridge reads boto3 " + std::to_string(info.IsFile()) + " " +
            std::to_string(info.GetSize()) + " " + std::to_string(count == upload.size() &&
                                                                  read == upload));
      },
      240);
  EXPECT_TRUE(Has(output, "copy exit 0")) << output;
  EXPECT_TRUE(Has(output, "boto3 ran 1")) << output;
  EXPECT_TRUE(Has(output, "bridge reads boto3 1 6291459 1")) << output;
  // The two files of more than one part of 5 MiB went up in parts; the
  // one of exactly one part went whole, in one request.
  EXPECT_TRUE(Has(output, "uploads in parts 2")) << output;
  size_t compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path relative = fs::relative(entry.path(), from);
    for (const char* side : {"back", "boto3"}) {
      const fs::path mirror = fs::path(folder / side) / relative;
      ASSERT_TRUE(fs::exists(mirror)) << mirror << "\n" << output;
      if (entry.is_regular_file()) {
        EXPECT_EQ(ReadFileText(entry.path()), ReadFileText(mirror)) << mirror;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 12u);
  // A file below the smallest part carries its attributes as metadata boto3
  // sees (the bridge rewrites no metadata, so a file sent in parts has none).
  const size_t meta = output.find("meta tree/one ");
  ASSERT_NE(meta, std::string::npos) << output;
  const std::string line = output.substr(meta, output.find('\n', meta) - meta);
  for (const char* name : {"mode=", "mtime=", "vqzhash="}) {
    EXPECT_NE(line.find(name), std::string::npos) << line;
  }
}

// The same copy over the double's TLS mode, the built program trusting the
// double's certificate in place of the system's store; trusting another CA
// instead, the handshake is refused as a failed verification and the double
// serves nothing.
TEST(GSCloudCopyTest, OverTlsTrustedThroughTheTestCaAndRefusedWithAnotherCa) {
  TempFolder folder;
  const fs::path from = folder / "from";
  const std::vector<std::pair<std::string, size_t>> files = {
      {"empty", 0}, {"d\xC3\xB6r/one", 1}, {"d\xC3\xB6r/deeper/above", 5242881}};
  uint32_t seed = 21;
  for (const auto& [name, size] : files) {
    fs::create_directories((from / name).parent_path());
    std::ofstream(from / name, std::ios::binary) << SeededContent(size, seed++);
  }
  for (const char* made : {"back", "storage", "refused", "other"}) {
    fs::create_directories(folder / made);
  }
  const TrustedTestCa other(folder / "other", "/CN=Another test CA");

  const std::string output = RunInNetNamespaceWithHosts(
      GSDouble::Hosts(),
      [&](const NamespaceSay& say) {
        GSDouble server({"bkt"}, true);
        const std::string credentials = folder.Write(
            "credentials.json",
            "{\"bucket\":\"bkt\",\"project\":\"proj-1\",\"accessID\":\"GOOG1TESTID\","
            "\"accessSecret\":\"testsecret\",\"authType\":\"key\",\"endpoint\":\"gs.test:" +
                std::to_string(server.Port()) + "\",\"useSSL\":true}");
        auto copy = [&](const std::string& bundle, const std::string& storage,
                        const std::string& log) {
          return RunTool(TrustedTestCa::WithCaBundle(
              bundle, {QM_CLOUD_COPY_PROGRAM, "--credentials", credentials, "--from", from, "--to",
                       "cloud://gs/proj-1/bkt/tree", "--back", folder / "back", "--keep",
                       "--nodaemon", "--storage", folder / storage, "--log", folder / log}));
        };
        const ToolResult refused = copy(other.CaPath(), "refused", "refused.log");
        say("refused exit " + std::to_string(refused.exitCode));
        say("served while refused " + std::to_string(server.Log().size()));
        const ToolResult copied = copy(server.CertificatePath(), "storage", "agent.log");
        say("copy exit " + std::to_string(copied.exitCode));
        if (copied.exitCode != 0) say(copied.output + ReadFileText(folder / "agent.log"));
        say("uploads in parts " + std::to_string(server.Count("POST complete")));
      },
      // The refused copy alone waits out its connection's ten attempts.
      480);
  EXPECT_TRUE(Has(output, "copy exit 0")) << output;
  EXPECT_TRUE(Has(output, "uploads in parts 1")) << output;
  for (const auto& [name, size] : files) {
    EXPECT_EQ(ReadFileText(from / name), ReadFileText(fs::path(folder / "back") / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(fs::path(folder / "back/d\xC3\xB6r/deeper"))) << output;

  EXPECT_FALSE(Has(output, "refused exit 0")) << output;
  EXPECT_TRUE(Has(output, "served while refused 0")) << output;
  const std::string refusedLog = ReadFileText(folder / "refused.log");
  EXPECT_NE(refusedLog.find("HTTPS: connection [bkt.gs.test] has been aborted - code: "),
            std::string::npos)
      << refusedLog;
  EXPECT_NE(refusedLog.find(", reason: \"certificate verify failed\""), std::string::npos)
      << refusedLog;
  // The copy's request fails with the verification error, not as a closed
  // connection.
  EXPECT_NE(
      refusedLog.find("CloudResponse error: SE_ENC_PEER_VERIFY_ERROR, SE_ENC_PEER_VERIFY_ERROR"),
      std::string::npos)
      << refusedLog;
}

}  // namespace gs_cloud_copy_test

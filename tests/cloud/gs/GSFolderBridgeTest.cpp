// The Cloud Storage folder and link handles and the bridge: markers,
// recursive deletes page by page, the bucket root, metadata of marked and
// implied folders, links that read back as links, the bridge's answers and
// its emptiness test. The network tests run in a child with its own network
// and /etc/hosts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/gs/GSFSBridgeImpl.h"
#include "cloud/gs/GSFSMetaImpl.h"
#include "cloud/gs/GSFileInfoImpl.h"
#include "cloud/gs/GSFolderHandle.h"
#include "cloud/gs/GSSymlinkHandle.h"
#include "cloud/gs/requests/GSHeadObjectRequest.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/SyncFileInfo.h"
#include "support/GSDouble.h"
#include "support/GSTestNetwork.h"
#include "support/NetNamespaceChild.h"

namespace gs_folder_bridge_test {

const std::string kRoot = "cloud://gs/proj-1/bkt";

bool Has(const std::string& output, const std::string& line) {
  return output.find(line + "\n") != std::string::npos;
}

void Seed(const GSDouble& server, const std::string& key, const std::string& data = "x") {
  server.Control("/object", "{\"bucket\": \"bkt\", \"key\": " + GSDouble::Json(key) +
                                ", \"data\": " + GSDouble::Json(data) + "}");
}

// "missing", or the object's metadata pairs.
std::string Head(GSTestNetwork& network, const GSDouble& server, const std::string& key) {
  auto head = std::make_shared<GSHeadObjectRequest>(key);
  network.Connect(server.Credentials())->Request(head);
  if (head->response.IsError()) return "missing";
  std::string out = "present";
  for (const auto& [name, value] : head->response.metadata) out += " " + name + "=" + value;
  return out;
}

TEST(GSFolderBridgeTest, TheBridgeAnswersAsObjectStorage) {
  const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kGoogleCloudStorage);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->GetFileSystemName(kRoot), "GoogleStorage");
  EXPECT_EQ(bridge->GetType(), 4);
  EXPECT_EQ(bridge->GetMinPartSize(), 5242880);
  EXPECT_EQ(bridge->GetMaxPartsCount(), 10000);
  EXPECT_EQ(bridge->GetMaxPathLength(), 1024);
  EXPECT_EQ(bridge->GetMaxPathComponentLength(), 1024);
  EXPECT_EQ(bridge->MakeValidFileName("a\rb\nc\\d/e", 255), "a_b_c\\d/e");
  EXPECT_EQ(bridge->CreateAsyncFileHandle(kRoot + "/f", nullptr), nullptr);
  EXPECT_TRUE(bridge->IsObjectStorage());
  EXPECT_TRUE(bridge->SupportsFSMeta());
  EXPECT_FALSE(bridge->SupportsFSMetaWrite());
  EXPECT_TRUE(bridge->UsesMultipartUpload());
  EXPECT_EQ(bridge->CreateHandle(kRoot + "/f", SyncHandle::kTypeEmptyFile)->GetType(),
            SyncHandle::kTypeFile);
  EXPECT_EQ(bridge->CreateHandle(kRoot + "/l", SyncHandle::kTypeSymlink)->GetType(),
            SyncHandle::kTypeSymlink);
  EXPECT_EQ(bridge->CreateHandle(kRoot + "/d", SyncHandle::kTypeFolder)->GetType(),
            SyncHandle::kTypeFolder);
}

TEST(GSFolderBridgeTest, FoldersMarkersAndTheRoot) {
  const std::string output =
      RunInNetNamespaceWithHosts(GSDouble::Hosts(), [](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server;
        GSTestNetwork network;
        network.Serve(server.Credentials());

        GSFolderHandle made(kRoot + "/a/b");
        const bool created = made.CreateItem(false, nullptr);
        say("create " + std::to_string(created) + " " + Head(network, server, "a/b/"));

        // Recursive: every key below, page by page, then the marker.
        for (int i = 0; i < 1500; ++i) Seed(server, "del/k" + std::to_string(i));
        Seed(server, "del/");
        server.Control("/clear-log", "{}");
        GSFolderHandle tree(kRoot + "/del");
        ErrorInfo error;
        const bool deleted = tree.Delete(true, &error);
        say("recursive " + std::to_string(deleted) + " pages " +
            std::to_string(server.Count("GET bucket")) + " deletes " +
            std::to_string(server.Count("DELETE object")) + " marker " +
            Head(network, server, "del/") + " a key " + Head(network, server, "del/k7"));

        // A refused delete stops the walk with its error.
        for (const char* key : {"stop/1", "stop/2", "stop/3"}) Seed(server, key);
        server.Control("/fault", "{\"route\": \"DELETE object\", \"status\": 403, \"count\": 1}");
        GSFolderHandle stopped(kRoot + "/stop");
        error = ErrorInfo();
        const bool refused = stopped.Delete(true, &error);
        say("refused " + std::to_string(refused) + " errno " +
            std::to_string(error.system_error) + " left " + Head(network, server, "stop/2") +
            " " + Head(network, server, "stop/3"));

        // The bucket root: its objects go, the bucket and a "/" object are
        // never addressed.
        server.Control("/clear-log", "{}");
        GSFolderHandle root(kRoot);
        say("root create " + std::to_string(root.CreateItem(false, nullptr)));
        const bool emptied = root.Delete(true, nullptr);
        const std::string log = server.Log();
        say("root delete " + std::to_string(emptied) + " bucket deletes " +
            std::to_string(server.Count("DELETE bucket")) + " puts " +
            std::to_string(server.Count("PUT object")) + " slash " +
            std::to_string(log.find("\"path\": \"/\", \"query\": \"\", \"host\": \"bkt.") !=
                               std::string::npos &&
                           log.find("\"method\": \"DELETE\", \"path\": \"/\"") !=
                               std::string::npos) +
            " left " + Head(network, server, "a/b/"));

        // Metadata of a folder: onto its marker, or a marker made for it.
        auto values = std::make_shared<GSFSMetaImpl>();
        values->SetValue("mode", "16877");
        const FSMeta meta(values);
        Seed(server, "wf/", "");
        Seed(server, "wi/x");
        for (const char* name : {"wf", "wi"}) {
          GSFolderHandle folder(kRoot + "/" + name);
          const SyncHandle::FSMetaWrite written = folder.WriteFSMeta(meta, 0, -1);
          say(std::string("meta ") + name + " " + std::to_string(written.written) + " " +
              Head(network, server, std::string(name) + "/"));
        }
      });
  for (const char* line :
       {"create 1 present", "recursive 1 pages 2 deletes 1501 marker missing a key missing",
        "refused 0 errno 13 left present present", "root create 1",
        "root delete 1 bucket deletes 0 puts 0 slash 0 left missing", "meta wf 1 present mode=16877",
        "meta wi 1 present mode=16877"}) {
    EXPECT_TRUE(Has(output, line)) << line << "\n" << output;
  }
}

TEST(GSFolderBridgeTest, LinksReadBackAsLinksAndEmptinessIsAsked) {
  const std::string output = RunInNetNamespaceWithHosts(
      GSDouble::Hosts({"bkt", "nocred"}), [](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server({"bkt", "nocred"});
        GSTestNetwork network;
        network.Serve(server.Credentials());

        // Made without attributes, a link still says it is one.
        GSSymlinkHandle link(kRoot + "/ln");
        const std::string target = "../to/there";
        const bool linked = link.CreateItem(false, &target);
        say("link " + std::to_string(linked) + " " + Head(network, server, "ln"));
        const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kGoogleCloudStorage);
        const SyncFileInfo info = bridge->CreateFileInfo(kRoot + "/ln", 0);
        say("read back " + std::to_string(info.IsSymlink()) + " " + info.GetLinkTarget());
        const std::string tooLong(1025, 'x');
        say("too long " + std::to_string(GSSymlinkHandle(kRoot + "/ln2").CreateItem(false,
                                                                                  &tooLong)));

        Seed(server, "marked/", "");
        ErrorInfo error;
        say("marker only " + std::to_string(bridge->IsDirectoryEmpty(kRoot + "/marked", &error)));
        say("missing " + std::to_string(bridge->IsDirectoryEmpty(kRoot + "/nothing", &error)));
        Seed(server, "full/x");
        say("full " + std::to_string(bridge->IsDirectoryEmpty(kRoot + "/full", &error)));
        error = ErrorInfo();
        const bool unknown =
            bridge->IsDirectoryEmpty("cloud://gs/proj-1/nocred/dir", &error);
        say("no credentials " + std::to_string(unknown) + " status " +
            std::to_string(error.http_code) + " " + error.message);
      });
  for (const char* line :
       {"link 1 present mode=41471", "read back 1 ../to/there", "too long 0", "marker only 1",
        "missing 1", "full 0", "no credentials 0 status 401 Invalid credentials"}) {
    EXPECT_TRUE(Has(output, line)) << line << "\n" << output;
  }
}

}  // namespace gs_folder_bridge_test

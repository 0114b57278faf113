// The Azure Files bridge: its answers, names a share accepts, directories
// created level by level, and the objects it makes.
#include "cloud/azure-files/AfFSBridgeImpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/azure-files/AfFileHandle.h"
#include "cloud/azure-files/AfFolderHandle.h"
#include "fs/FSBridge.h"
#include "fs/SyncFileInfo.h"
#include "support/AzureFilesDouble.h"

namespace {

// No double runs here: these answers, and the making of handles, have to work without a service to
// ask.
TEST(AfFSBridgeImplTest, AnswersOfAShare) {
  const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kAzureFiles);
  ASSERT_TRUE(bridge);
  const FSBridgeImplBase& impl = *bridge.Get();
  EXPECT_EQ(impl.GetType(), FSBridge::kAzureFiles);
  EXPECT_EQ(impl.GetFileSystemName(""), "AzureFiles");
  EXPECT_EQ(impl.GetMaxPathLength(), 2048);
  EXPECT_EQ(impl.GetMaxPathComponentLength(), 255);
  EXPECT_EQ(impl.GetMaxPathDepth(), 254);
  // 4 MiB, the same length at which the file handle cuts its range writes.
  EXPECT_EQ(impl.GetMaxPartSize(), 4194304);
  const struct {
    const char* name;
    bool answer;
    bool expected;
  } answers[] = {
      {"RequiresPreallocation", impl.RequiresPreallocation(), true},
      {"IsCaseSensitive", impl.IsCaseSensitive(), false},
      {"SupportsFileIds/HasStableFileIds", impl.HasStableFileIds(), true},
      {"SupportsFolders", impl.SupportsFolders(), true},
      {"IsObjectStorage", impl.IsObjectStorage(), false},
      {"SupportsSymlinks", impl.SupportsSymlinks(), false},
      {"SupportsETags", impl.SupportsETags(), false},
      {"SupportsFSMeta", impl.SupportsFSMeta(), false},
      {"SupportsStreams", impl.SupportsStreams(), false},
      {"SupportsAcl", impl.SupportsAcl(), false},
      {"SupportsRename", impl.SupportsRename(), false},
      {"UsesMultipartUpload", impl.UsesMultipartUpload(), false},
      {"IsLocalStorage", impl.IsLocalStorage(), false},
      {"SupportsSetFileTimes", impl.SupportsSetFileTimes(), true},
      {"SupportsPathByFileId", impl.SupportsPathByFileId(), false},
      {"SupportsFinalPathByHandle", impl.SupportsFinalPathByHandle(), false},
      {"IsCloud", impl.IsCloud(), true},
  };
  for (const auto& a : answers) EXPECT_EQ(a.answer, a.expected) << a.name;
  // Null is the expected answer: this bridge has no separate asynchronous handle, and file access
  // goes through CreateHandle.
  EXPECT_EQ(impl.CreateAsyncFileHandle("cloud://af/acct/s/f", nullptr), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<AfFileHandle>(
                impl.CreateHandle("cloud://af/acct/s/f", SyncHandle::kTypeFile)),
            nullptr);
  // An empty file is served by the same class as a file; the requested type selects between file
  // and folder handle.
  EXPECT_NE(std::dynamic_pointer_cast<AfFileHandle>(
                impl.CreateHandle("cloud://af/acct/s/f", SyncHandle::kTypeEmptyFile)),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<AfFolderHandle>(
                impl.CreateHandle("cloud://af/acct/s/d", SyncHandle::kTypeFolder)),
            nullptr);
}

TEST(AfFSBridgeImplTest, NamesAShareAccepts) {
  const AfFSBridgeImpl bridge;
  const struct {
    const char* name;
    // Each refused character turns into one underscore, so a:b*c?.txt becomes a_b_c_.txt with its
    // length unchanged. An equals sign, a final dot and a blank are kept.
    const char* valid;
  } cases[] = {
      {"a:b*c?.txt", "a_b_c_.txt"}, {"x<y>z|w", "x_y_z_w"}, {"q\"u\\o/te", "q_u_o_te"},
      {"a=b", "a=b"},               {"dot.", "dot."},        {"sp ace", "sp ace"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge.MakeValidFileName(c.name, 255), c.valid) << c.name;
  // The input has 305 characters. The cut to 255 has to come out of the long stem, because the
  // extension must survive, and the colon must be gone as well.
  const std::string shortened = bridge.MakeValidFileName(std::string(300, 'n') + ":.txt", 255);
  EXPECT_LE(shortened.size(), 255u);
  EXPECT_EQ(shortened.substr(shortened.size() - 4), ".txt");
  EXPECT_EQ(shortened.find(':'), std::string::npos);
}

TEST(AfFSBridgeImplTest, DirectoriesAreCreatedLevelByLevel) {
  AfDouble service;
  service.Share("s");
  AfTestNetwork network;
  // The credentials carry the double's port, so the double has to be running before they are
  // served.
  AfTestNetwork::Serve(AfTestNetwork::Credentials(service.Port()));
  const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kAzureFiles);
  service.MakeDirectory("a");
  service.ClearLog();
  ErrorInfo error;
  EXPECT_TRUE(bridge->CreateDirectory("cloud://af/acct/s/a/b/c", &error)) << error.Format(false);
  // The PUT for a meets the existing directory, and the HEAD confirms that it is one before the
  // walk goes on. The levels b and c are new, so their PUT is enough. Slashes below the share show
  // up encoded as %2F.
  EXPECT_EQ(service.Requests(), (std::vector<std::string>{
                                    "PUT /acct/s/a?restype=directory",
                                    "HEAD /acct/s/a?restype=directory",
                                    "PUT /acct/s/a%2Fb?restype=directory",
                                    "PUT /acct/s/a%2Fb%2Fc?restype=directory"}));
  EXPECT_TRUE(bridge->CreateFileInfo("cloud://af/acct/s/a/b/c").IsDirectory());

  service.ClearLog();
  // The path ends at the share, so there is no level to create and success comes without a
  // request.
  EXPECT_TRUE(bridge->CreateDirectory("cloud://af/acct/s", &error));
  EXPECT_TRUE(service.Requests().empty());

  // A failing level stops the walk; the levels before it stay.
  service.Fail("PUT", "x%2Fy?", 1, 403);
  // The question mark in the failing pattern limits it to level y itself, as the path of z
  // continues with %2F there. Level x is created, y is refused with 403, which is reported as
  // EACCES, and z is never asked for.
  EXPECT_FALSE(bridge->CreateDirectory("cloud://af/acct/s/x/y/z", &error));
  EXPECT_EQ(error.system_error, EACCES);
  EXPECT_EQ(error.http_code, 403);
  EXPECT_TRUE(bridge->CreateFileInfo("cloud://af/acct/s/x").IsDirectory());
  for (const std::string& request : service.Requests()) {
    EXPECT_EQ(request.find("x%2Fy%2Fz"), std::string::npos) << request;
  }

  // Emptiness through the listing.
  EXPECT_FALSE(bridge->IsDirectoryEmpty("cloud://af/acct/s/a", &error));
  EXPECT_TRUE(bridge->IsDirectoryEmpty("cloud://af/acct/s/a/b/c", &error));
  // A missing directory also counts as empty, so a true answer does not show that the directory
  // exists.
  EXPECT_TRUE(bridge->IsDirectoryEmpty("cloud://af/acct/s/missing", &error));
}

}  // namespace

/*
 * Checks that folder parameters turn a path into its final form once, through the storage bridge
 * if there is one and by normalising it otherwise, and keep the text first given.
 */
#include "core/FolderParams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fs/posix/FSBridgeImpl.h"
#include "support/TempFolder.h"

namespace {

// A bridge whose two path forms leave visible marks, in the order applied.
class MarkingBridge : public FSBridgeImpl {
 public:
  std::string GetCanonicalPath(const std::string& path, bool keepAsIs) const override {
    return (keepAsIs ? "kept:" : "canonical:") + path;
  }
  std::string ToNativePath(const std::string& path) const override { return "native:" + path; }
};

TEST(FolderParamsTest, ThePathIsResolvedOnceByTheBridgeOrNormalised) {
  TempFolder temp;
  ASSERT_EQ(mkdir((temp / "a").c_str(), 0700), 0);
  ASSERT_EQ(symlink((temp / "a").c_str(), (temp / "link").c_str()), 0);

  FolderParams local;
  local.path = temp.Path() + "//link/";
  // Asking for the given path is already enough to resolve it: path has followed the link by the
  // next line.
  EXPECT_EQ(local.GetGivenPath(), temp.Path() + "//link/");
  EXPECT_EQ(local.path, temp / "a");
  EXPECT_TRUE(local.resolved);
  EXPECT_TRUE(local.normalised);

  FolderParams bridged;
  bridged.storageBridge = std::make_shared<MarkingBridge>();
  bridged.path = "/x";
  // The marks read from the inside out: ToNativePath came first, then GetCanonicalPath with
  // keepAsIs false.
  EXPECT_EQ(bridged.GetResolved().path, "canonical:native:/x");
  EXPECT_FALSE(bridged.normalised);
  // Resolved once: later calls keep both texts.
  bridged.ResolvePath();
  EXPECT_EQ(bridged.path, "canonical:native:/x");
  EXPECT_EQ(bridged.givenPath, "/x");
}

TEST(FolderParamsTest, ClusterInformationWithAKeyMakesAClusteredFolder) {
  FolderParams params;
  EXPECT_FALSE(params.IsClustered());
  params.clusterInfo.AsDict().InsertInt("role", 1);
  EXPECT_TRUE(params.IsClustered());
}

}  // namespace

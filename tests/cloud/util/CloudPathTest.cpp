#include "cloud/util/CloudPath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CloudPathTest, ParsesProviderRootAndKey) {
  struct Case {
    std::string text;
    bool accountLevel;
    std::string provider;
    std::vector<std::string> root;
    bool complete;
    std::string key;
    bool valid;
  };
  // Without a provider nothing is expected, so the empty root counts as
  // complete.
  const Case cases[] = {
      {"cloud://s3/region-1/bucket-a/docs/reports",
       false,
       "s3",
       {"region-1", "bucket-a"},
       true,
       "docs/reports",
       true},
      {"cloud://af/account-1/share-1", false, "af", {"account-1", "share-1"}, true, "", true},
      {"cloud:/gs/project-1/bucket-b/a//b/",
       false,
       "gs",
       {"project-1", "bucket-b"},
       true,
       "a//b/",
       true},
      {"cloud://od/tenant-1/site-1/drive-1/Shared",
       false,
       "od",
       {"tenant-1", "site-1", "drive-1"},
       true,
       "Shared",
       true},
      {"cloud://od/tenant-1/site-1", false, "od", {"tenant-1", "site-1"}, false, "", false},
      {"cloud://od/tenant-1/site-1/dir",
       false,
       "od",
       {"tenant-1", "site-1", "dir"},
       true,
       "",
       true},
      {"cloud://s3/region-1", false, "s3", {}, false, "", false},
      {"cloud://s3/region-1", true, "s3", {"region-1"}, false, "", true},
      {"cloud://s3/r/b", true, "s3", {"r", "b"}, true, "", false},
      {"cloud://od/tenant-1/site-1", true, "od", {"tenant-1", "site-1"}, false, "", true},
      {"cloud://S3/r/b/k", false, "S3", {"r", "b"}, true, "k", false},
      {"cloud://xx/r/b", false, "xx", {"r", "b"}, true, "", false},
      {"cloud:s3/r/b", false, "", {}, true, "", false},
      {"CLOUD://s3/r/b", false, "", {}, true, "", false},
      {"/cloud://s3/r/b", false, "s3", {"r", "b"}, true, "", true},
      {"cloud:/", false, "", {}, true, "", false},
      {"cloud:", false, "", {}, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CloudPath path(c.text, c.accountLevel);
    EXPECT_EQ(path.GetProvider(), c.provider);
    EXPECT_EQ(path.GetRoot().components, c.root);
    EXPECT_EQ(path.GetRoot().count, c.root.size());
    EXPECT_EQ(path.GetRoot().IsComplete(), c.complete);
    EXPECT_EQ(path.GetKey(), c.key);
    EXPECT_EQ(path.IsValid(), c.valid);
    EXPECT_EQ(path.GetRoot().GetComponent(5), "");
  }
}

TEST(CloudPathTest, CredentialsKey) {
  struct Case {
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {"cloud://s3/region-1/bucket-a/docs", "bucket-a"},
      {"cloud://gs/project-1/bucket-b", "bucket-b"},
      {"cloud://af/account-1/share-1/x", "account-1/share-1"},
      {"cloud://azure/account-1/container-1", "account-1/container-1"},
      {"cloud://od/tenant-1/site-1/drive-1/Shared", "tenant-1/site-1/drive-1"},
      {"cloud://s3/region-1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CloudPath(c.text, false).GetCredentialsKey(), c.key) << c.text;
  }
}

TEST(CloudPathTest, OnlyThePrefixMakesACloudPath) {
  EXPECT_TRUE(CloudPath::IsCloudPath("cloud:"));
  EXPECT_TRUE(CloudPath::IsCloudPath("cloud:s3/r/b"));
  EXPECT_FALSE(CloudPath::IsCloudPath("cloud"));
  EXPECT_FALSE(CloudPath::IsCloudPath("/cloud://s3/r/b"));
  EXPECT_FALSE(CloudPath::IsCloudPath("Cloud://s3"));
  EXPECT_EQ(CloudPath::GetExpectedRootCount("od"), 3u);
  EXPECT_EQ(CloudPath::GetExpectedRootCount("anything"), 2u);
}

}  // namespace

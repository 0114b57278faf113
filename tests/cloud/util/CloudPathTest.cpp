/*
 * Checks the parsing and rendering of cloud paths, mostly through tables that give a text and the
 * parts expected from it. CloudPath owns its text and CloudPathView refers to the caller's, so the
 * tests compare the two on the same input and then check where their keys point after SetKey,
 * copies and moves. The last tests cover the joining helpers and the prefix check.
 */
#include "cloud/util/CloudPath.h"

#include <memory>
#include "cloud/util/CloudUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CloudPathTest, ParsesProviderRootAndKey) {
  // At account level a path names something above the bucket or drive, so validity flips: s3 with
  // one root component is valid there and invalid otherwise, and s3 with two is the reverse. The
  // od provider needs three components for a full root, which is why tenant-1/site-1/dir takes dir
  // as the third and leaves no key. Parts are still reported for an invalid path, as the S3 row
  // shows, so a filled provider or key does not prove validity.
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
    // An index past the last component gives an empty string, so callers may ask for a component
    // without checking the count first.
    EXPECT_EQ(path.GetRoot().GetComponent(5), "");
  }
}

// A "." or ".." component anywhere makes a path that URLs would resolve to
// another key or bucket than it names: no such path is valid, whatever its
// form. Dots inside a name are only names.
TEST(CloudPathTest, DotComponentsMakeNoValidPath) {
  // The rows put the dots in the key, in the root and at account level. Names such as .hidden,
  // ..x, x.. and ... stay valid because only a whole component equal to one or two dots counts.
  const struct {
    const char* text;
    bool accountLevel;
    bool valid;
  } cases[] = {
      {"cloud://s3/us-east-1/bkt/../evilbkt/p", false, false},
      {"cloud://s3/us-east-1/bkt/./q/../../evil2", false, false},
      {"cloud://s3/us-east-1/bkt/p/..", false, false},
      {"cloud://s3/us-east-1/bkt/p/.", false, false},
      {"cloud://s3/us-east-1/../bkt", false, false},
      {"cloud://s3/../bkt/p", false, false},
      {"cloud://od/t/../d/x", false, false},
      {"cloud://s3/..", true, false},
      {"cloud://gs/p/b/a/.hidden/..x/x..", false, true},
      {"cloud://s3/us-east-1/bkt/...", false, true},
      {"cloud://s3/us-east-1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CloudPath(c.text, c.accountLevel).IsValid(), c.valid);
    // The view is checked on its own because it must refuse the same texts as the owning form.
    EXPECT_EQ(CloudPathView(c.text, c.accountLevel).IsValid(), c.valid);
  }
}

// The worked examples and edge cases: canonical rendering, the root string,
// the view's key without a trailing "/", and the view's root text.
TEST(CloudPathTest, RendersCanonicallyAndTheViewAgrees) {
  // A path with an empty key is rendered with a slash after its root, except at account level. The
  // view's key drops the trailing slash that the rendered path keeps: dir/ is rendered as written,
  // but the view answers dir. The root text is the input's own spelling, so cloud:/s3/r/b keeps
  // its single slash where the root string has two.
  struct Case {
    std::string text;
    bool accountLevel;
    std::string rendered;
    std::string rootString;
    std::string viewKey;
    std::string rootText;
  };
  const Case cases[] = {
      {"cloud://s3/region-1/bucket-a/docs/reports", false,
       "cloud://s3/region-1/bucket-a/docs/reports", "cloud://s3/region-1/bucket-a", "docs/reports",
       "cloud://s3/region-1/bucket-a"},
      {"cloud://af/account-1/share-1", false, "cloud://af/account-1/share-1/",
       "cloud://af/account-1/share-1", "", "cloud://af/account-1/share-1"},
      {"cloud:/gs/project-1/bucket-b/a//b/", false, "cloud://gs/project-1/bucket-b/a//b/",
       "cloud://gs/project-1/bucket-b", "a//b", "cloud:/gs/project-1/bucket-b"},
      {"cloud://od/tenant-1/site-1/dir", false, "cloud://od/tenant-1/site-1/dir/",
       "cloud://od/tenant-1/site-1/dir", "", "cloud://od/tenant-1/site-1/dir"},
      {"cloud://od/tenant-1/site-1", false, "cloud://od/tenant-1/site-1/",
       "cloud://od/tenant-1/site-1", "", "cloud://od/tenant-1/site-1"},
      {"cloud://s3/region-1", false, "cloud://s3/", "cloud://s3/", "", "cloud://s3"},
      {"cloud://s3/region-1", true, "cloud://s3/region-1", "cloud://s3/region-1", "",
       "cloud://s3/region-1"},
      {"cloud://od/tenant-1/site-1", true, "cloud://od/tenant-1", "cloud://od/tenant-1", "",
       "cloud://od/tenant-1"},
      {"cloud://s3/r/b", true, "cloud://s3/r", "cloud://s3/r", "", "cloud://s3/r"},
      {"cloud:/s3/r/b/k", false, "cloud://s3/r/b/k", "cloud://s3/r/b", "k", "cloud:/s3/r/b"},
      {"cloud://s3/r/b/dir/", false, "cloud://s3/r/b/dir/", "cloud://s3/r/b", "dir",
       "cloud://s3/r/b"},
      {"cloud://S3/r/b/k", false, "cloud://S3/r/b/k", "cloud://S3/r/b", "k", "cloud://S3/r/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + (c.accountLevel ? " account-level" : ""));
    const CloudPath path(c.text, c.accountLevel);
    EXPECT_EQ(path.ToString(), c.rendered);
    EXPECT_EQ(path.GetRootString(), c.rootString);
    // The length is compared with the expected string on its own, so a change to how the root
    // string is built must be matched in the length.
    EXPECT_EQ(path.GetRootStringLength(), c.rootString.size());
    const CloudPathView view(c.text, c.accountLevel);
    EXPECT_EQ(view.GetProvider(), path.GetProvider());
    EXPECT_EQ(view.GetRoot().count, path.GetRoot().count);
    EXPECT_EQ(view.IsValid(), path.IsValid());
    // The one answer compared with its own column instead of the path's, because the two forms
    // treat a trailing slash differently.
    EXPECT_EQ(view.GetKey(), c.viewKey);
    EXPECT_EQ(view.GetRootString(), c.rootString);
    EXPECT_EQ(view.GetRootStringLength(), c.rootString.size());
    EXPECT_EQ(view.GetRootText(), c.rootText);
    EXPECT_EQ(view.GetRoot().GetComponent(7), "");
  }
}

// Empty components are skipped when the key is split, so a//b/ has the two components a and b
// although the key text keeps its slashes.
TEST(CloudPathTest, KeyComponentsAndSetKey) {
  CloudPath path("cloud://gs/p/b/a//b/", false);
  ASSERT_EQ(path.GetKeyPath().Size(), 2u);
  EXPECT_EQ(path.GetKeyPath()[0], "a");
  EXPECT_EQ(path.GetKeyPath()[1], "b");
  EXPECT_EQ(path.GetRoot().path, "p/b");

  EXPECT_TRUE(path.SetKey("a/b"));
  EXPECT_EQ(path.GetKey(), "a/b");
  EXPECT_EQ(path.GetKeyPath().Size(), 2u);
  EXPECT_EQ(path.ToString(), "cloud://gs/p/b/a/b");
  // False reports a malformed key but does not undo the change: the next lines find a//b stored
  // and split. A caller that wants the old key back after a failure has to restore it.
  EXPECT_FALSE(path.SetKey("a//b"));
  EXPECT_EQ(path.GetKey(), "a//b");
  ASSERT_EQ(path.GetKeyPath().Size(), 2u);
  EXPECT_EQ(path.GetKeyPath()[1], "b");
  EXPECT_FALSE(path.SetKey("/"));
  EXPECT_EQ(path.GetProvider(), "gs") << "provider and root stay";

  // A named string, because the view keeps a pointer to the caller's characters, as the data()
  // comparison shows. A temporary passed to SetKey would be gone before the view is read.
  const std::string key = "x/y";
  CloudPathView view("cloud://s3/r/b/k", false);
  EXPECT_TRUE(view.SetKey(key));
  EXPECT_EQ(view.GetKey().data(), key.data());
  EXPECT_EQ(view.ToString(), "cloud://s3/r/b/x/y");
  EXPECT_FALSE(view.SetKey("x//y"));
}

// The key and its components view the path's own buffer: a copy or a move
// that kept pointing into the source would read freed memory under ASan.
TEST(CloudPathTest, CopiesAndMovesKeepTheirKeysInTheirOwnBuffers) {
  // The short text and the one with a 301-character key take different routes through std::string:
  // a short string usually lives inside the object, so a move changes its address, while a long
  // one usually hands over its heap buffer. Pointers into the text have to be right in both cases.
  for (const std::string& text :
       {std::string("cloud://s3/r/b/k"),
        "cloud://s3/r/b/" + std::string(200, 'k') + "/" + std::string(100, 'z')}) {
    auto source = std::make_unique<CloudPath>(text, false);
    const std::string key = source->GetKey();
    const size_t components = source->GetKeyPath().Size();
    CloudPath copy(*source);
    // Starts with another provider and root, so the assignment has to replace existing contents
    // and not just fill an empty object.
    CloudPath assigned("cloud://af/a/s", false);
    assigned = *source;
    CloudPath moved(std::move(*source));
    // The source is destroyed before any check, so a key still pointing into it would be caught.
    // The expected key and component count were saved above for this reason.
    source.reset();
    for (const CloudPath* path : {&copy, &assigned, &moved}) {
      EXPECT_EQ(path->GetKey(), key);
      ASSERT_EQ(path->GetKeyPath().Size(), components);
      // For a key without a slash, rfind returns npos and adding 1 wraps to 0, so the whole key is
      // expected as the last component.
      EXPECT_EQ(path->GetKeyPath().Back(), key.substr(key.rfind('/') + 1));
      EXPECT_EQ(path->ToString(), text);
    }
    CloudPath moveAssigned("cloud://af/a/s/x", false);
    // Takes from moved, which is not read after this line; the loop that checks it must stay
    // above.
    moveAssigned = std::move(moved);
    EXPECT_EQ(moveAssigned.GetKey(), key);
    EXPECT_EQ(moveAssigned.ToString(), text);
  }
}

// AppendParts puts the separator before each part that is not empty, so a second call continues
// the path: /a/b becomes /a/b/c. JoinParts puts it only between such parts of the same call and
// does not look at what out already holds, so c lands directly behind b and gives a/bc.
TEST(CloudPathTest, TextHelpersJoinAndAppend) {
  std::string out;
  CloudUtil::AppendParts(out, '/', "a", "b");
  CloudUtil::AppendParts(out, '/', "", "c");
  EXPECT_EQ(out, "/a/b/c");
  out.clear();
  CloudUtil::JoinParts(out, '/', "a", "b");
  CloudUtil::JoinParts(out, '/', "", "c");
  CloudUtil::JoinParts(out, '/', "", "");
  EXPECT_EQ(out, "a/bc");
}

// The check is on the exact lower-case prefix and says nothing about validity: cloud: alone
// passes. It is also stricter than the parser, which accepts a leading slash before the scheme.
TEST(CloudPathTest, OnlyThePrefixMakesACloudPath) {
  EXPECT_TRUE(CloudPath::IsCloudPath("cloud:"));
  EXPECT_TRUE(CloudPath::IsCloudPath("cloud:s3/r/b"));
  EXPECT_FALSE(CloudPath::IsCloudPath("cloud"));
  EXPECT_FALSE(CloudPath::IsCloudPath("/cloud://s3/r/b"));
  EXPECT_FALSE(CloudPath::IsCloudPath("Cloud://s3"));
  EXPECT_EQ(CloudPath::GetExpectedRootCount("od"), 3u);
  // A provider other than od gets two, even an unknown one, so the count cannot be used to tell
  // whether a provider exists.
  EXPECT_EQ(CloudPath::GetExpectedRootCount("anything"), 2u);
}

}  // namespace

// The lock tree: child order, the post-order walk, the lazily kept hashes and
// the file version's text form.
#include <gtest/gtest.h>

#include "core/HashProvider.h"
#include "shared-locks/LockTestSupport.h"
#include "shared-locks/SLNode.h"

namespace {

// The parts are views into the caller's text, so that text must outlive them. An empty path gives
// no parts, "a/b" gives "a" and "b", and a trailing slash adds no empty part.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    // The last part has no slash after it. Without this exit, npos + 1 would wrap to 0, nothing
    // would be cut off and the loop would never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Fields not set here keep the defaults of SLOpenRecord; a test that needs times or names sets
// them on the result.
SLOpenRecord Record(uint64_t owner, uint32_t access, uint32_t share, int64_t refresh = 0) {
  SLOpenRecord record;
  record.owner = owner;
  record.access = access;
  record.share = share;
  record.refresh_time = refresh;
  return record;
}

// The start node itself is not visited, so a tree holding only its root gives an empty list.
std::vector<std::string> Walk(SLTree& tree) {
  std::vector<std::string> paths;
  for (auto it = SLTree::PostOrderBegin(&tree.GetRoot()); !it.IsEnd(); ++it) {
    paths.push_back((*it)->GetPath());
  }
  return paths;
}

TEST(SLTreeTest, ChildrenInByteOrderAndWalkedChildrenFirst) {
  SLTree tree(Sha2Provider::Instance());
  EXPECT_TRUE(Walk(tree).empty());
  tree.Insert(Split("a/b"), nullptr);
  tree.Insert(Split("a/c"), nullptr);
  EXPECT_EQ(Walk(tree), (std::vector<std::string>{"a/b", "a/c", "a"}));
  // 'B' (0x42) sorts before 'b' (0x62), so this later insert must come out first among the
  // children of "a".
  tree.Insert(Split("a/B"), nullptr);
  tree.Insert(Split("d/e/f"), nullptr);
  EXPECT_EQ(Walk(tree), (std::vector<std::string>{"a/B", "a/b", "a/c", "a", "d/e/f", "d/e", "d"}));
  EXPECT_EQ(tree.Find("a/B")->GetName(), "B");
  EXPECT_EQ(tree.Find("a/x"), nullptr);
  // A path without parts leads nowhere below the root, so the root itself is the answer, not null.
  EXPECT_EQ(tree.Find(""), &tree.GetRoot());
  // A walk started below the root stays in that subtree.
  std::vector<std::string> below;
  for (auto it = SLTree::PostOrderBegin(tree.Find("d")); !it.IsEnd(); ++it) {
    below.push_back((*it)->GetPath());
  }
  EXPECT_EQ(below, (std::vector<std::string>{"d/e/f", "d/e"}));
}

TEST(SLTreeTest, EmptyInputDigestsForEmptyTreeAndLeafChildren) {
  for (const bool sha1 : {false, true}) {
    SCOPED_TRACE(sha1 ? "SHA-1" : "SHA-256");
    // The two providers are different classes, so one arm is cast to the common base to give the
    // conditional a single type.
    SLTree tree(sha1 ? static_cast<const HashProvider&>(Sha1Provider::Instance())
                     : Sha2Provider::Instance());
    const ByteVector empty = OpenSslDigest("", sha1);
    EXPECT_EQ(tree.GetTreeHash(), empty);
    SLNode* leaf = tree.Insert(Split("x"), nullptr);
    leaf->AddOrUpdateOpen(Record(Key(1), 1, 7));
    // Hashes are kept lazily: asking for the tree hash brings the nodes up to date before the
    // leaf's is read.
    tree.GetTreeHash();
    EXPECT_EQ(leaf->GetChildrenHash(), empty);
  }
  EXPECT_EQ(AsText(OpenSslDigest("")).size(), 32u);
}

TEST(SLTreeTest, OwnHashIsOwnDataThenNameAndRefreshKeepsIt) {
  SLTree tree(Sha2Provider::Instance());
  SLNode* file = tree.Insert(Split("a/f.txt"), nullptr);
  file->AddOrUpdateOpen(Record(Key(1), 2, 7));
  file->SetLockOwner(Key(1));
  const ByteVector root = tree.GetTreeHash();
  // {"l": [{"a": 2 << 32 | 7, "o": key}], "o": key} then the name.
  const std::string key = std::to_string(static_cast<int64_t>(Key(1)));
  // Access fills the high 32 bits and share the low ones: 2 * 4294967296 + 7 = 8589934599. The
  // name follows the dictionary as raw bytes, without a length prefix.
  const std::string own = "d1:lld1:ai8589934599e1:oi" + key + "eee1:oi" + key + "ee" + "f.txt";
  EXPECT_EQ(file->GetOwnHash(), OpenSslDigest(own));
  const SLNode* folder = tree.Find("a");
  // A leaf enters its parent's children hash with its own hash alone.
  EXPECT_EQ(folder->GetChildrenHash(), OpenSslDigest(AsText(file->GetOwnHash())));
  EXPECT_EQ(folder->GetOwnHash(), OpenSslDigest("a"));
  // A folder with children enters as the digest of its own hash followed by its children hash. The
  // outer digest is the root's, taken over its single child's entry.
  EXPECT_EQ(root, OpenSslDigest(AsText(OpenSslDigest(AsText(folder->GetOwnHash()) +
                                                     AsText(folder->GetChildrenHash())))));

  // Refreshed with the same masks: no hash moves.
  file->AddOrUpdateOpen(Record(Key(1), 2, 7, 500));
  // Read before the tree hash is asked for again, so this sees what the refresh itself marked.
  EXPECT_EQ(file->GetChangeFlags(), 0);
  EXPECT_EQ(tree.GetTreeHash(), root);
  EXPECT_EQ(file->GetOpens().front().refresh_time, 500);

  // A share change moves the file's hash and every one above it.
  const ByteVector folderOwn = folder->GetOwnHash();
  // Both hashes are copied, because folder points at the live node and the next open changes it.
  const ByteVector folderChildren = folder->GetChildrenHash();
  file->AddOrUpdateOpen(Record(Key(1), 2, 3));
  EXPECT_NE(tree.GetTreeHash(), root);
  EXPECT_NE(folder->GetChildrenHash(), folderChildren);
  // The folder's own data and name did not change, so only its children hash moves.
  EXPECT_EQ(folder->GetOwnHash(), folderOwn);
}

TEST(SLTreeTest, OnlyIgnoreVersionCheckHashesTheNameAlone) {
  SLTree tree(Sha2Provider::Instance());
  SLNode* file = tree.Insert(Split("g"), nullptr);
  file->SetIgnoreVersionCheck(true);
  tree.GetTreeHash();
  EXPECT_EQ(file->GetOwnHash(), OpenSslDigest("g"));
  // The flag stays out of the hash but still counts as use of the node.
  EXPECT_TRUE(file->IsInUse());
}

TEST(SLTreeTest, RemoveOpenKeepsOrderAndGivesTheRecord) {
  SLTree tree(Sha2Provider::Instance());
  SLNode* file = tree.Insert(Split("f"), nullptr);
  for (uint8_t n = 1; n <= 3; ++n) file->AddOrUpdateOpen(Record(Key(n), n, 7));
  // An owner without an open gives no record, and the list stays as it was.
  EXPECT_FALSE(file->RemoveOpen(Key(9)).has_value());
  const std::optional<SLOpenRecord> removed = file->RemoveOpen(Key(2));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->access, 2u);
  ASSERT_EQ(file->GetOpens().size(), 2u);
  EXPECT_EQ(file->GetOpens()[0].owner, Key(1));
  EXPECT_EQ(file->GetOpens()[1].owner, Key(3));
}

TEST(SLTreeTest, DumpWritesParentPathThenName) {
  SLTree tree(Sha2Provider::Instance());
  BencEntity empty(BENC_DICT);
  // The second argument is the current time, from which the dump works out ages.
  tree.Dump(empty.AsDict(), 100);
  EXPECT_TRUE(empty.GetMapUnchecked().empty());
  SLNode* file = tree.Insert(Split("a/b/c"), nullptr);
  SLOpenRecord record = Record(Key(1), 1, 7, 90);
  record.open_time = 80;
  record.local_creation_time = 90;
  record.process_name = "pn";
  record.user_id = "S-1";
  file->AddOrUpdateOpen(record);
  BencEntity dump(BENC_DICT);
  tree.Dump(dump.AsDict(), 100);
  const std::string key = std::to_string(static_cast<int64_t>(Key(1)));
  // At time 100 the ages are 100 - 90 = 10 for "d" and "localCreationAgo" and 100 - 80 = 20 for
  // "openedAgo"; "a" is 1 << 32 | 7 = 4294967303. No lock owner was set, so no "o" follows the
  // list of opens.
  EXPECT_EQ(AsText(dump.AsDict().Serialize()),
            "d3:a/bd1:cd1:lld1:ai4294967303e1:di10e16:localCreationAgoi10e1:oi" + key +
                "e9:openedAgoi20e2:pn2:pn2:un3:S-1eeeee");
}

TEST(SLFileVersionTest, PrintsAndParses) {
  const SLFileVersion version(-1, 0, 7);
  // The first field prints as unsigned, so -1 becomes 2^64 - 1; parsing must bring it back to -1.
  EXPECT_EQ(version.ToString(), "[18446744073709551615:0:7]");
  EXPECT_EQ(SLFileVersion::Parse(version.ToString()), version);
  // The middle value is above the signed 64-bit maximum, so both round trips must keep all 64
  // bits.
  const SLFileVersion other(1700000000, 12345678901234567890ull, 42);
  EXPECT_EQ(SLFileVersion::Parse(other.ToString()), other);
  // Refused are missing brackets, too few fields, text after the end, a letter and an empty field.
  for (const char* bad : {"", "[", "[1:2]", "[1:2:3", "1:2:3]", "[1:2:3]x", "[a:2:3]", "[:2:3]"}) {
    EXPECT_FALSE(SLFileVersion::Parse(bad).has_value()) << bad;
  }
  BencEntity dict(BENC_DICT);
  // A dictionary without the version's keys reads as the default version, not as an error.
  EXPECT_EQ(SLFileVersion::FromDict(dict.AsDict()), SLFileVersion());
  other.WriteTo(dict.AsDict());
  EXPECT_EQ(SLFileVersion::FromDict(dict.AsDict()), other);
}

}  // namespace

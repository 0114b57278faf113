/*
 * Checks how ACLs are parsed, compared, validated, defaulted and loaded, with bencoded
 * dictionaries as input and expected output. Two values steer the results: the POSIX mode stored
 * in the settings and the mode in effect in share_.posixAclMode, so most tests that involve the
 * share set both before they ask for an ACL. Kind 0 can turn up as FSAclPosix or as FSAclUnknown,
 * and the rules for equality and validity differ between the two.
 */
#include "fs/acl/FSAcl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/acl/FSAclUnknown.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "util/Bencoding.h"

namespace {

ByteVector Bytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}

BencEntity Dict(const std::string& bencoded) {
  BencEntity value;
  Bencoding::ParseByteVector(Bytes(bencoded), value);
  return value;
}

// A share over a settings level of its own.
class FSAclTest : public ::testing::Test {
 protected:
  // The defaults go to the root level and a test's own values to the child level below it, so
  // setting a key does not overwrite its default.
  FSAclTest() {
    TransferSettings::RegisterDefaults(*root_);
    share_.settings = std::make_shared<TransferSettings>(root_);
    const std::string tag = "ABCD:0001";
    share_.logTag = ByteVector(tag.data(), tag.size());
  }
  void Set(TransferSettings::Key key, const std::string& text) {
    ASSERT_TRUE(share_.settings->SetValueFromText(key, text.c_str()));
  }
  // The POSIX mode as set and as in effect (the storage keeps ACLs when
  // inEffect).
  void SetPosixMode(uint32_t mode, bool inEffect) {
    // The setting receives the mode in both cases. With (2, false) the settings say 2 while
    // posixAclMode is 0, as for a storage that keeps no ACLs.
    Set(TransferSettings::kPosixFsAclMode, std::to_string(mode));
    share_.posixAclMode = inEffect ? mode : 0;
  }

  std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
  ShareContext share_;
};

TEST_F(FSAclTest, DictionaryForms) {
  // Only "type" 0: every POSIX value at its default, and all six keys out.
  {
    const auto acl = FSAcl::CreateFromBytes(Bytes("d4:typei0ee"));
    ASSERT_NE(acl, nullptr);
    const auto* posix = dynamic_cast<const FSAclPosix*>(acl.get());
    ASSERT_NE(posix, nullptr);
    EXPECT_EQ(posix->GetUid(), 0u);
    EXPECT_EQ(posix->GetGid(), 0u);
    EXPECT_EQ(posix->GetPerm(), 0u);
    EXPECT_EQ(posix->GetUserName(), "");
    EXPECT_EQ(posix->GetGroupName(), "");
    // Keys come out in sorted order, and a default is written rather than left out: an empty name
    // as "0:", a zero id as "i0e".
    EXPECT_EQ(acl->Serialize(), Bytes("d3:gidi0e2:gn0:4:permi0e4:typei0e3:uidi0e2:un0:e"));
  }
  // "sddl" alone: kind -1, never valid.
  {
    const auto acl = FSAcl::CreateFromBytes(Bytes("d4:sddl4:D:AIe"));
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->GetType(), -1);
    EXPECT_NE(dynamic_cast<const FSAclUnknown*>(acl.get()), nullptr);
    EXPECT_FALSE(acl->IsValid(share_));
  }
  // Another platform's kind comes back byte for byte.
  {
    const std::string input = "d4:note5:hello4:typei7ee";
    const auto acl = FSAcl::CreateFromBytes(Bytes(input));
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->GetType(), 7);
    EXPECT_TRUE(acl->GetDict().Equals(Dict(input)));
    EXPECT_EQ(acl->Serialize(), Bytes(input));
    EXPECT_TRUE(acl->IsValid(share_));
    EXPECT_FALSE(acl->CanApply(1));
    EXPECT_FALSE(acl->ApplyToPath("/nonexistent", 1, 1));
  }
  // Anything but one dictionary: none.
  for (const char* bytes : {"l4:typei0ee", "i0e", "d4:type", "", "garbage"}) {
    EXPECT_EQ(FSAcl::CreateFromBytes(Bytes(bytes)), nullptr) << bytes;
  }
  EXPECT_EQ(FSAcl::Create(BencEntity(BENC_LIST)), nullptr);
}

TEST_F(FSAclTest, UnknownOwnsItsStringsAndClones) {
  const std::string input = "d4:sddl4:D:AI4:typei1e4:usid9:O:S-1-1-0e";
  std::unique_ptr<FSAclBase> acl;
  {
    std::string buffer = input;
    BencEntity value;
    Bencoding::ParseInPlace(buffer.data(), buffer.size(), value);  // views into buffer
    acl = FSAcl::Create(std::move(value));
    // The same length keeps the storage in place, so leftover views would now read 'x' bytes
    // instead of the old text. The end of the block then frees the buffer too.
    buffer.assign(buffer.size(), 'x');
  }
  EXPECT_EQ(acl->Serialize(), Bytes(input));
  const auto copy = acl->Clone();
  EXPECT_EQ(copy->GetType(), 1);
  EXPECT_TRUE(copy->Equals(*acl, 0));
}

TEST_F(FSAclTest, DumpMap) {
  AclMap acls;
  // The format is "{ ", then each entry followed by one space, then " }", which leaves two spaces
  // for an empty map. No commas separate the entries, so the dump as a whole is not JSON.
  EXPECT_EQ(FSAcl::DumpMap(acls), "{  }");
  acls[0] = std::make_unique<FSAclPosix>(1, 2, 0644, "u", "g");
  const std::string json = FSAcl::ToJson(*acls[0]);
  // 0644 is octal: 6*64 + 4*8 + 4 = 420, the decimal number printed here.
  EXPECT_EQ(json, "{\"gid\":2,\"gn\":\"g\",\"perm\":420,\"type\":0,\"uid\":1,\"un\":\"u\"}");
  EXPECT_EQ(FSAcl::DumpMap(acls), "{ \"0\" : " + json + "  }");
  acls[1] = FSAcl::Create(Dict("d4:sddl4:D:AI4:typei1ee"));
  EXPECT_EQ(FSAcl::DumpMap(acls),
            "{ \"0\" : " + json + " \"1\" : {\"sddl\":\"D:AI\",\"type\":1}  }");
}

TEST_F(FSAclTest, PosixEqualityByMode) {
  const FSAclPosix base(1, 2, 0644, "u", "g");
  struct Case {
    FSAclPosix other;
    // Mode 1 looks at the ids, mode 2 at both names and mode 3 at the group name; the permissions
    // count in each of them. The row with user "x" and group "g" shows the split: equal in mode 1,
    // unequal in mode 2 for the user name, equal again in mode 3.
    bool equalIn[5];  // modes 0 (all fields), 1, 2, 3, 4 (all fields)
  };
  const Case cases[] = {
      {FSAclPosix(1, 2, 0644, "u", "g"), {true, true, true, true, true}},
      {FSAclPosix(1, 2, 0644, "x", "y"), {false, true, false, false, false}},
      {FSAclPosix(1, 2, 0644, "x", "g"), {false, true, false, true, false}},
      {FSAclPosix(9, 9, 0644, "u", "g"), {false, false, true, true, false}},
      {FSAclPosix(1, 2, 0600, "u", "g"), {false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    for (uint32_t mode = 0; mode < 5; ++mode) {
      EXPECT_EQ(base.Equals(c.other, mode), c.equalIn[mode])
          << FSAcl::ToJson(c.other) << " mode " << mode;
    }
  }
  EXPECT_FALSE(base.Equals(*FSAcl::Create(Dict("d4:typei1ee")), 1));
}

// A file's POSIX ACL against a default held as an FSAclUnknown of kind 0:
// by dictionary forms, both ways.
TEST_F(FSAclTest, DifferentClassesCompareByDictionary) {
  const FSAclPosix posix(0, 0, 0644, "", "");
  const auto same = std::make_unique<FSAclUnknown>(posix.GetDict());
  // Missing keys are not filled in. Read as an FSAclPosix this text would have zero ids and empty
  // names, just like posix, but as dictionaries two keys do not equal six.
  const auto other = std::make_unique<FSAclUnknown>(Dict("d4:permi420e4:typei0ee"));
  ASSERT_EQ(same->GetType(), 0);
  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    EXPECT_TRUE(posix.Equals(*same, mode)) << mode;
    EXPECT_TRUE(same->Equals(posix, mode)) << mode;
    EXPECT_FALSE(posix.Equals(*other, mode)) << mode;
    EXPECT_FALSE(other->Equals(posix, mode)) << mode;
  }
}

TEST_F(FSAclTest, Validity) {
  struct Case {
    const char* what;
    std::unique_ptr<FSAclBase> acl;
    uint32_t posixMode;
    bool posixInEffect;
    uint32_t windowsMode;
    bool valid;
  };
  auto posix = [](const char* user, const char* group) {
    return std::make_unique<FSAclPosix>(5, 6, 0644, user, group);
  };
  // POSIX mode 2 rejects an empty user name, mode 3 an empty group name, and mode 1 accepts both
  // empty. An FSAclPosix is judged by the mode in effect: with 2 set but not in effect, empty
  // names pass. For Windows, mode 1 wants a non-empty "sddl", and mode 2 rejects an ACL that has
  // it but lacks "usid" and "gsid".
  Case cases[] = {
      {"posix, mode 1", posix("", ""), 1, true, 0, true},
      {"posix, mode 2, names", posix("u", "g"), 2, true, 0, true},
      {"posix, mode 2, no user name", posix("", "g"), 2, true, 0, false},
      {"posix, mode 3, group name only", posix("", "g"), 3, true, 0, true},
      {"posix, mode 3, no group name", posix("u", ""), 3, true, 0, false},
      {"posix, mode 2 not in effect", posix("", ""), 2, false, 0, true},
      {"default posix, mode 2 as set, no user name",
       std::make_unique<FSAclUnknown>(Dict("d2:gn1:g4:typei0e2:un0:e")), 2, false, 0, false},
      {"default posix, mode 3 as set", std::make_unique<FSAclUnknown>(Dict("d2:gn1:g4:typei0ee")),
       3, false, 0, true},
      {"default posix, mode 2 as set, names",
       std::make_unique<FSAclUnknown>(Dict("d2:gn1:g4:typei0e2:un1:ue")), 2, false, 0, true},
      {"windows", FSAcl::Create(Dict("d4:sddl4:D:AI4:typei1ee")), 0, false, 1, true},
      {"windows without sddl", FSAcl::Create(Dict("d4:sddl0:4:typei1ee")), 0, false, 1, false},
      {"windows mode 2 without owner", FSAcl::Create(Dict("d4:sddl4:D:AI4:typei1ee")), 0, false, 2,
       false},
      {"windows mode 2, sddl not a string",
       FSAcl::Create(Dict("d4:gsid1:g4:sddli1e4:typei1e4:usid1:ue")), 0, false, 2, false},
      {"windows mode 2, all parts",
       FSAcl::Create(Dict("d4:gsid1:g4:sddl4:D:AI4:typei1e4:usid1:ue")), 0, false, 2, true},
  };
  // The default POSIX ACL goes by the mode as set, not the one in effect.
  for (Case& c : cases) {
    SetPosixMode(c.posixMode, c.posixInEffect);
    Set(TransferSettings::kWindowsFsAclMode, std::to_string(c.windowsMode));
    EXPECT_EQ(c.acl->IsValid(share_), c.valid) << c.what;
  }
}

TEST_F(FSAclTest, DefaultAclsByEntryType) {
  SetPosixMode(1, false);
  Set(TransferSettings::kWindowsFsAclMode, "1");
  Set(TransferSettings::kDefaultUid, "7");
  Set(TransferSettings::kDefaultGname, "staff");
  struct Case {
    uint32_t entryType;
    int64_t perm;  // -1: no defaults
  };
  for (const Case c :
       {Case{2, 0755}, Case{1, 0644}, Case{3, 0644}, Case{4, 0644}, Case{5, -1}, Case{0, -1}}) {
    const AclMap acls = FSAcl::GetDefaultAcls(c.entryType, share_, *share_.settings);
    if (c.perm < 0) {
      EXPECT_TRUE(acls.empty()) << c.entryType;
      continue;
    }
    // One entry for each platform whose mode is set, keyed by kind: 0 for POSIX, 1 for Windows.
    // The fatal check guards the at() calls below, which throw on a missing key.
    ASSERT_EQ(acls.size(), 2u) << c.entryType;
    const BencEntity posix = acls.at(0)->GetDict();
    // The default is held as a plain dictionary although its kind is 0. For this class IsValid
    // goes by the mode as set.
    EXPECT_EQ(dynamic_cast<const FSAclUnknown*>(acls.at(0).get()) != nullptr, true);
    EXPECT_EQ(posix.AsDict().GetInt64("perm", -1), c.perm) << c.entryType;
    EXPECT_EQ(posix.AsDict().GetInt("uid", -1), 7);
    EXPECT_EQ(posix.AsDict().GetString("gn"), "staff");
    EXPECT_EQ(FSAcl::ToJson(*acls.at(1)),
              "{\"gsid\":\"G:S-1-1-0\",\"sddl\":\"D:AI\",\"type\":1,\"usid\":\"O:S-1-1-0\"}");
  }

  // A storage that keeps ACLs needs no POSIX default; an invalid one is
  // dropped with its line.
  SetPosixMode(2, true);
  Set(TransferSettings::kWindowsFsAclMode, "0");
  EXPECT_TRUE(FSAcl::GetDefaultAcls(1, share_, *share_.settings).empty());
  // The setting still says 2, so a default is wanted now. Mode 2 needs a user name, however, and
  // this test has set a group name only, so the default is turned down.
  share_.posixAclMode = 0;
  // Created after the first call, so the line found below must come from the second one.
  LogCapture log(0xFFFFFFFF);
  EXPECT_TRUE(FSAcl::GetDefaultAcls(1, share_, *share_.settings).empty());
  EXPECT_TRUE(log.Contains("FSACL[ABCD:0001]: Invalid default posix acl"));
}

TEST_F(FSAclTest, LoadForPathTakesTheFileBeforeTheDefaults) {
  TempFolder folder;
  const std::string path = folder.Write("f", "x");
  const SyncFileInfo info = SyncFileInfo::CreateLocal(path);
  SetPosixMode(1, false);
  share_.defaultAcls[1] = FSAcl::GetDefaultAcls(1, share_, *share_.settings);

  // Without ACLs from the storage: the default, a copy of the share's.
  AclMap acls = FSAcl::LoadForPath(info, share_, true);
  ASSERT_EQ(acls.size(), 1u);
  // Differing addresses show that the caller gets an object of its own, so changing or dropping it
  // leaves the share's defaults intact.
  EXPECT_NE(acls.at(0).get(), share_.defaultAcls[1].at(0).get());
  EXPECT_TRUE(acls.at(0)->Equals(*share_.defaultAcls[1].at(0), 1));

  // With them: the file's own.
  share_.posixAclMode = 1;
  acls = FSAcl::LoadForPath(info, share_, true);
  ASSERT_EQ(acls.size(), 1u);
  const auto* posix = dynamic_cast<const FSAclPosix*>(acls.at(0).get());
  ASSERT_NE(posix, nullptr);
  EXPECT_EQ(posix->GetUid(), getuid());
  EXPECT_EQ(posix->GetPerm(), info.GetPermissions());

  // ACLs off: nothing at all.
  SetPosixMode(0, false);
  // The share still holds its defaults; the mode as set, now 0, is what keeps them out.
  EXPECT_TRUE(FSAcl::LoadForPath(info, share_, true).empty());
}

}  // namespace

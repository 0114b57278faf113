/*
 * Checks how a version record of a synced file is printed, compared, validated, kept in an entry,
 * and derived from an entry or a file on disk. The comparison tests build bare records and pass
 * them to Same, which gives the shared ShareContext the wanted time tolerance before it asks
 * IsSameVersion. The later tests go through SyncFileEntry instead: SetPVInfo puts a version into
 * the entry's extra parts, and GetPVInfo or PVInfo::FromEntry brings it back out. A record of type
 * 0 stands for "no version" throughout.
 */
#include "fs/PVInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/storage/FSAclStorage.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

// Fields not set here keep PVInfo's defaults, so two of these records differ in nothing but mtime
// and size until a test changes more.
PVInfo FileVersion(uint32_t mtime, uint64_t size = 10) {
  PVInfo version;
  version.type = SyncFileEntry::kTypeFile;
  version.mtime = mtime;
  version.size = size;
  return version;
}

// The fixed mtime of 77 differs from the mtimes of the versions this is attached to (100 and 200),
// so a mix-up of the two times would show.
FSMetaImplBase::Attributes Meta(uint32_t mode) {
  FSMetaImplBase::Attributes record;
  record.mode = mode;
  record.mtime = 77;
  return record;
}

class PVInfoTest : public ::testing::Test {
 protected:
  PVInfoTest() { share_.acls = std::make_shared<FSAclStorage>(); }

  // Compares with a as the receiver, and the order matters: in modes 1 and 2 an older b and a
  // newer b give different answers. The tolerance is not part of the options; IsSameVersion gets
  // it through the share's mtime resolution probe. A new probes controller is made for each call,
  // so a tolerance from an earlier call can't leak into the next one.
  bool Same(const PVInfo& a, const PVInfo& b, uint32_t mtimeMode, int64_t tolerance) {
    share_.probes = std::make_shared<FSProbesController>();
    share_.probes->Set(FSProbesController::kMtimeResolution, static_cast<int32_t>(tolerance));
    PVInfo::CompareOptions options;
    options.mtimeMode = mtimeMode;
    return a.IsSameVersion(b, share_, options);
  }

  ShareContext share_;
};

TEST_F(PVInfoTest, TextForms) {
  // A default record has type 0 and prints as NULL, with none of its fields.
  EXPECT_EQ(PVInfo().ToString(share_), "pvi[NULL]");
  PVInfo version = FileVersion(100);
  version.ctime = 50;
  version.hash = HexBytes("ABCD");
  EXPECT_EQ(version.ToString(share_), "pvi[type:1 s:10 mt:100 ct:50 h:ABCD]");
  // An unknown creation time drops the whole "ct:" item from the text instead of printing a
  // number.
  version.ctime = PVInfo::kNoTime;
  version.ot = 9;
  version.text = "tag";
  version.flags |= PVInfo::kOwnCopy | PVInfo::kPlaceholder | PVInfo::kPartlyPopulated;
  // The version holds just the id that the storage gave out; ToString needs the share to turn it
  // back into the ACL. Octal 0644 appears there as decimal 420.
  version.aclId = static_cast<int32_t>(share_.acls->AddAcl(FSAclPosix(0644)));
  EXPECT_EQ(version.ToString(share_),
            "pvi[type:1 s:10 mt:100 h:ABCD ot:9 "
            "acl:{\"gid\":0,\"gn\":\"\",\"perm\":420,\"type\":0,\"uid\":0,\"un\":\"\"} "
            "etag:tag sph:part]");
}

TEST_F(PVInfoTest, ModificationTimesWithinTheTolerance) {
  const PVInfo a = FileVersion(1000);
  const PVInfo b = FileVersion(1003);
  // The times lie 3 apart, so a tolerance of 2 fails and 3 passes: the bound is inclusive. In mode
  // 0 the order of the two versions makes no difference.
  EXPECT_FALSE(Same(a, b, 0, 2));
  EXPECT_TRUE(Same(a, b, 0, 3));
  EXPECT_TRUE(Same(b, a, 0, 3));
  EXPECT_TRUE(Same(a, b, 3, 0));  // not compared
}

TEST_F(PVInfoTest, ModeOneAllowsANewerVersionWhereTimesCanBeSet) {
  const PVInfo base = FileVersion(1000);
  // Mode 1 looks at the direction: with no tolerance at all, 1010 against 1000 passes as newer,
  // while 990 fails as older.
  EXPECT_TRUE(Same(base, FileVersion(1010), 1, 0));
  EXPECT_FALSE(Same(base, FileVersion(990), 1, 0));
  // Where times cannot be set they are not compared at all.
  PVInfo fixed = base;
  fixed.flags &= ~PVInfo::kTimesSettable;
  EXPECT_TRUE(Same(fixed, FileVersion(990), 1, 0));
  // Mode 2 without settable times: older passes, newer only within the tolerance.
  EXPECT_TRUE(Same(fixed, FileVersion(990), 2, 0));
  // The newer version is 10 ahead, outside the tolerance of 5.
  EXPECT_FALSE(Same(fixed, FileVersion(1010), 2, 5));
  // With settable times mode 2 does not let a newer version through either, unlike mode 1 above.
  EXPECT_FALSE(Same(base, FileVersion(1010), 2, 5));
}

TEST_F(PVInfoTest, UnknownTimesAndTypes) {
  // An unknown mtime counts as -1, earlier than every known time.
  EXPECT_FALSE(Same(FileVersion(PVInfo::kNoTime), FileVersion(0), 0, 0));
  // From -1 to 0 is a distance of 1, so the unknown time passes as soon as the tolerance reaches
  // 1.
  EXPECT_TRUE(Same(FileVersion(PVInfo::kNoTime), FileVersion(0), 0, 1));
  // A type outside 0 to 5 (from a peer or a damaged file) is never the same.
  PVInfo odd = FileVersion(1);
  odd.type = 9;
  // The record is compared with itself, so nothing but the type can make this fail.
  EXPECT_FALSE(Same(odd, odd, 0, 0));
  // Sizes and hashes of files.
  EXPECT_FALSE(Same(FileVersion(1, 10), FileVersion(1, 11), 0, 0));
  PVInfo hashed = FileVersion(1);
  hashed.hash = HexBytes("01");
  PVInfo other = FileVersion(1);
  EXPECT_TRUE(Same(hashed, other, 0, 0));  // one hash unknown
  // Both hashes are known now. Size and mtime still agree, so the hashes alone decide.
  other.hash = HexBytes("02");
  EXPECT_FALSE(Same(hashed, other, 0, 0));
}

TEST_F(PVInfoTest, FoldersCompareCreationTimesOnly) {
  PVInfo a;
  a.type = SyncFileEntry::kTypeFolder;
  a.mtime = 5;
  PVInfo b = a;
  b.mtime = 5000;
  b.ctime = 40;
  // The mtimes 5 and 5000 are ignored for folders, and a's creation time is still unknown, which
  // does not count as a difference from 40.
  EXPECT_TRUE(Same(a, b, 0, 0));
  a.ctime = 41;
  EXPECT_FALSE(Same(a, b, 0, 0));
  a.ctime = 40;
  // The creation times agree again at 40, so the ACL id alone makes the folders differ.
  a.aclId = 3;
  EXPECT_FALSE(Same(a, b, 0, 0));
}

TEST_F(PVInfoTest, SymlinksStreamsAndMixedTypes) {
  PVInfo link;
  link.type = SyncFileEntry::kTypeSymlink;
  link.hash = HexBytes("AA");
  PVInfo asFile = FileVersion(1);
  // The size is copied and mode 3 leaves the mtimes out, so neither of them is what tells the link
  // and the file apart.
  asFile.size = link.size;
  EXPECT_FALSE(Same(link, asFile, 3, 0));  // the bridge reports no entity tags
  PVInfo otherLink = link;
  otherLink.mtime = 99;
  // For links a differing mtime does not matter; the hash does, as the next check shows.
  EXPECT_TRUE(Same(link, otherLink, 0, 0));
  otherLink.hash = HexBytes("AB");
  EXPECT_FALSE(Same(link, otherLink, 0, 0));
  PVInfo stream;
  stream.type = SyncFileEntry::kTypeStream;
  stream.size = 4;
  PVInfo otherStream = stream;
  otherStream.mtime = 1;
  // Streams are told apart by size, here 4 against 5 further down, and not by mtime.
  EXPECT_TRUE(Same(stream, otherStream, 0, 0));
  otherStream.size = 5;
  EXPECT_FALSE(Same(stream, otherStream, 0, 0));
  EXPECT_FALSE(Same(stream, FileVersion(1), 0, 0));
}

// A file needs both mtime and size unless it has a hash: a hashed file without mtime is kept but
// turned into a stream, type 5. A stream still needs its size, and a folder needs neither.
TEST_F(PVInfoTest, ValidateKeepsOnlyCompleteVersions) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t mtime;
    uint64_t size;
    bool withHash;
    bool kept;
    uint32_t typeAfter;
  };
  const Case cases[] = {
      {"file", 1, 5, 10, false, true, 1},
      {"file without mtime", 1, PVInfo::kNoTime, 10, false, false, 0},
      {"file without size", 1, 5, PVInfo::kUnknownSize, false, false, 0},
      {"hashed file without mtime", 1, PVInfo::kNoTime, 10, true, true, 5},
      {"stream without size", 5, 5, PVInfo::kUnknownSize, false, false, 0},
      {"folder", 2, PVInfo::kNoTime, PVInfo::kUnknownSize, false, true, 2},
  };
  for (const Case& c : cases) {
    PVInfo version = FileVersion(c.mtime, c.size);
    version.type = c.type;
    if (c.withHash) version.hash = HexBytes("0102");
    EXPECT_EQ(version.Validate(true), c.kept) << c.name;
    EXPECT_EQ(version.type, c.typeAfter) << c.name;
    // A rejected version is reset as a whole, not just in its type, so no leftover size or hash
    // can be taken for a real one.
    if (!c.kept) {
      EXPECT_TRUE(version == PVInfo()) << c.name;
    }
  }
}

TEST_F(PVInfoTest, StoredVersionRoundTripsThroughTheExtraParts) {
  SyncFileEntry entry;
  PVInfo version = FileVersion(100);
  version.ctime = 50;
  version.hash = HexBytes("ABCD");
  version.text = "etag";
  version.ot = 12;
  version.aclId = 4;
  // Octal 0100644 is the POSIX mode of a regular file with permissions 0644.
  version.fsMeta = Meta(0100644);
  entry.SetPVInfo(version, share_);
  EXPECT_TRUE(entry.HasExtraPart19());
  const PVInfo stored = entry.GetPVInfo();
  EXPECT_TRUE(stored == version);
  EXPECT_EQ(stored.ot, 12u);
  EXPECT_EQ(entry.GetPvSize(), 10u);
  // The entry's own mtime, hash and entity tag were never set, so FromEntry has to take these
  // values from the stored version.
  EXPECT_TRUE(PVInfo::FromEntry(entry, share_, false) == version);
}

TEST_F(PVInfoTest, SettingAVersionAndClearingIt) {
  LogCapture log(0xFFFFFFFF);
  SyncFileEntry entry;
  entry.SetRemoteMTime(500);
  entry.SetRemoteCTime(600);
  entry.SetPVInfo(FileVersion(100), share_);
  // Storing a version resets the remote mtime to -1, yet its extra part stays present, so Has
  // alone does not tell whether a time is known.
  EXPECT_EQ(entry.GetRemoteMTime(), -1);
  EXPECT_TRUE(FileEntryExtra(&entry).Has(ExtraPart::RemoteMTime));
  EXPECT_TRUE(log.Contains("Set new pvinfo for file"));

  // An equal version: no mark, no line.
  entry.SetModified(false);
  // The mark and the log are cleared first, so anything found afterwards comes from the second
  // SetPVInfo.
  log.Clear();
  entry.SetPVInfo(FileVersion(100), share_);
  EXPECT_FALSE(entry.IsModified());
  EXPECT_EQ(log.Count(), 0u);

  // SetPVInfo wiped the first remote mtime, so a new one is needed to show that ClearPVInfo
  // removes the version's parts but leaves the remote times alone.
  entry.SetRemoteMTime(700);
  entry.ClearPVInfo(share_);
  EXPECT_FALSE(entry.HasExtraPart19());
  for (uint32_t part : {15u, 19u, 20u, 21u, 22u, 23u}) {
    EXPECT_FALSE(FileEntryExtra(&entry).Has(part)) << part;
  }
  EXPECT_EQ(entry.GetRemoteMTime(), 700);
  EXPECT_TRUE(FileEntryExtra(&entry).Has(ExtraPart::RemoteCTime));
}

TEST_F(PVInfoTest, VersionWithoutMetadataOverAStoredOneMarksTheEntryOnce) {
  SyncFileEntry entry;
  PVInfo withMeta = FileVersion(100);
  withMeta.fsMeta = Meta(0100644);
  withMeta.aclId = 3;
  entry.SetPVInfo(withMeta, share_);
  // The first SetPVInfo may have set both marks; they are reset so that the checks below see the
  // effect of the second one.
  entry.SetModified(false);
  entry.SetNeedsPiecesHashRecalc(false);

  const PVInfo plain = FileVersion(200);
  entry.SetPVInfo(plain, share_);
  EXPECT_TRUE(entry.IsModified());
  EXPECT_TRUE(entry.NeedsPiecesHashRecalc());
  const PVInfo stored = entry.GetPVInfo();
  EXPECT_EQ(stored.mtime, 200u);
  // The incoming version has no metadata and no ACL, which does not erase the stored ones: mtime
  // moves from 100 to 200 while fsMeta and ACL id 3 stay.
  EXPECT_EQ(stored.fsMeta, withMeta.fsMeta);  // kept
  EXPECT_EQ(stored.aclId, 3);

  // The same version again is what is stored: nothing changes any more.
  entry.SetModified(false);
  entry.SetNeedsPiecesHashRecalc(false);
  // The stored record still has the metadata that plain lacks, so it never equals plain field by
  // field. The comparison has to allow for the kept fields, or each repeat would mark the entry
  // modified and ask for another hash calculation.
  entry.SetPVInfo(plain, share_);
  EXPECT_FALSE(entry.IsModified());
  EXPECT_FALSE(entry.NeedsPiecesHashRecalc());
}

TEST_F(PVInfoTest, VersionOfAnEntry) {
  SyncFileEntry entry;
  entry.SetType(SyncFileEntry::kTypeFile);
  entry.SetState(SyncFileEntry::kStateCreated);
  entry.SetHash(HexBytes("0102030405060708"), 10, 1);
  entry.SetHavePieces(1);
  entry.SetMTime(100);
  entry.SetRemoteMTime(150);
  entry.SetETag("e");
  entry.SetOTime(33);
  PVInfo version = PVInfo::FromEntry(entry, share_, false);
  EXPECT_EQ(version.type, 1u);
  // The remote mtime goes before the entry's own: 150 is used, not 100.
  EXPECT_EQ(version.mtime, 150u);
  EXPECT_EQ(version.size, 10u);
  EXPECT_EQ(version.hash, HexBytes("0102030405060708"));
  EXPECT_EQ(version.text, "e");
  EXPECT_EQ(version.flags, PVInfo::kOwnCopy);  // an entity tag forbids setting times
  EXPECT_EQ(version.ot, 33u);
  // Not on disk and not forced: no version.
  entry.SetHavePieces(0);
  EXPECT_EQ(PVInfo::FromEntry(entry, share_, false).type, 0u);
  EXPECT_EQ(PVInfo::FromEntry(entry, share_, true).type, 1u);

  SyncFileEntry link;
  link.SetType(SyncFileEntry::kTypeSymlink);
  link.SetLinkTarget("target");
  // A link's version carries the SHA-1 of its target text as the hash, which is how links with
  // different targets are told apart.
  EXPECT_EQ(PVInfo::FromEntry(link, share_, true).hash.ToString(),
            "0E8A3AD980EC179856012B7EECF4327E99CD44CD");  // sha1sum of "target"
}

TEST_F(PVInfoTest, VersionOfAFileOnDisk) {
  TempFolder folder;
  const std::string path = folder.Write("f", "hello");
  const SyncFileInfo info = SyncFileInfo::CreateLocal(path);
  const PVInfo version = PVInfo::FromFileInfo(info, share_);
  EXPECT_EQ(version.type, 1u);
  EXPECT_EQ(version.size, 5u);
  EXPECT_EQ(version.mtime, static_cast<uint32_t>(info.GetMTime()));
  // Without an entity tag the times count as settable, unlike in the entry test above.
  EXPECT_EQ(version.flags, PVInfo::kOwnCopy | PVInfo::kTimesSettable);
  EXPECT_EQ(PVInfo::FromFileInfo(SyncFileInfo::CreateLocal(folder / "missing"), share_).type, 0u);
}

}  // namespace

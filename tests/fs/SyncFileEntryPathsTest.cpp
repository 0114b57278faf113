/*
 * Checks the paths an entry builds, both as a node in a tree and as a detached object. The logical
 * path comes from the names up to the root, while the disk path uses the name on disk where one is
 * set; path digests follow the logical one. A tree entry gets its place from its parents, a
 * detached one from the path, disk path and base in its root descriptor, and the two are expected
 * to agree. Download paths also depend on the service folder, one setting and the entry's type,
 * which the tests change step by step, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/TestTreeAllocator.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncTreeRoot.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "util/string/HexText.h"

namespace {

using Entry = SyncFileEntry;

// A tree below a given root path, with a share whose settings level and
// service folder the tests set.
class EntryPathsTest : public ::testing::Test {
 protected:
  // settingsRoot_ is missing from the initializer list, but its default initializer has run before
  // this body dereferences it. It becomes the parent of the share's own settings, and thus
  // supplies the defaults.
  EntryPathsTest() : pool_(std::make_shared<TestTreeAllocator>()), tree_(pool_, 20) {
    TransferSettings::RegisterDefaults(*settingsRoot_);
    share_.settings = std::make_shared<TransferSettings>(settingsRoot_);
    share_.serviceFolderPath = "/data/f/.sync";
    tree_.GetRoot().SetName("/data/f");
  }

  Entry* Add(Entry* parent, const std::string& name, uint32_t type = Entry::kTypeFile) {
    Entry* entry = Entry::ConstructNamedInTree(parent != nullptr ? parent : &tree_.GetRoot(),
                                               name.data(), name.size(), *pool_);
    entry->SetType(type);
    return entry;
  }
  // ASSERT_TRUE needs a function returning void, and a failure leaves just this helper: the
  // calling test goes on.
  void Set(TransferSettings::Key key, const char* text) {
    ASSERT_TRUE(share_.settings->SetValueFromText(key, text));
  }

  std::shared_ptr<TestTreeAllocator> pool_;
  SyncTreeRoot tree_;
  std::shared_ptr<TransferSettings> settingsRoot_ = std::make_shared<TransferSettings>(nullptr);
  ShareContext share_;
};

// The text is a printf format inside single quotes, so callers write a zero byte as \0 and must
// avoid quotes and percent signs. An octal digit right after \0 would be read as part of the
// escape.
std::string Sha1Sum(const std::string& printfFormat) {
  const ToolResult result = RunTool({"sh", "-c", "printf '" + printfFormat + "' | sha1sum"});
  EXPECT_EQ(result.exitCode, 0);
  std::string hex = result.output.substr(0, 40);
  for (char& c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return hex;
}

TEST_F(EntryPathsTest, NamesOnDiskShapeTheFullPathButNotTheRelativePath) {
  Entry* a = Add(nullptr, "a", Entry::kTypeFolder);
  Entry* file = Add(a, "b.txt");
  file->SetNameOnDisk("b (1).txt");
  EXPECT_EQ(file->GetRelativePath(), "a/b.txt");
  EXPECT_EQ(file->GetFullPath(), "/data/f/a/b (1).txt");
  EXPECT_EQ(file->GetRelativeDiskPath(), "a/b (1).txt");
  EXPECT_EQ(file->GetSlashPath(), "/a/b.txt");
  EXPECT_EQ(file->GetRootFullPath(), "/data/f");
  EXPECT_EQ(file->GetPath('\\'), "a\\b.txt");
  // The vector holds logical names without the root's: "a" and "b.txt", although the disk name is
  // "b (1).txt". For the root itself it is therefore empty.
  const PathVector vector = file->GetFullPathVector();
  ASSERT_EQ(vector.Size(), 2u);
  EXPECT_EQ(vector[1], "b.txt");
  EXPECT_EQ(a->GetFullPathVector().Size(), 1u);

  Entry& root = tree_.GetRoot();
  EXPECT_EQ(root.GetFullPath(), "/data/f");
  // The root has no path relative to itself, so GetRelativePath falls back to its name, whereas
  // the disk variant gives an empty text.
  EXPECT_EQ(root.GetRelativePath(), "/data/f");
  EXPECT_EQ(root.GetRelativeDiskPath(), "");
  EXPECT_EQ(root.GetSlashPath(), "/");
  EXPECT_EQ(root.GetPathVector().Size(), 1u);
  EXPECT_TRUE(root.GetFullPathVector().IsEmpty());

  const Entry::PathFmt full = file->GetFullPathFmt();
  const Entry::PathFmt relative = file->GetPathFmt();
  EXPECT_EQ(full.ToString(), "\"/data/f/a/b (1).txt\"");
  EXPECT_EQ(relative.ToString(), "\"a/b.txt\"");
}

TEST_F(EntryPathsTest, RootEndingInASeparatorAddsNoSecondOne) {
  tree_.GetRoot().SetName("/");
  Entry* a = Add(nullptr, "a", Entry::kTypeFolder);
  EXPECT_EQ(a->GetFullPath(), "/a");
  EXPECT_EQ(a->GetRelativeDiskPath(), "a");
  EXPECT_EQ(Add(a, "b")->GetFullPath(), "/a/b");
}

// A backslash is a name byte: a folder "x\" holding "y" must never address
// the sibling file "x\y".
TEST_F(EntryPathsTest, BackslashIsAnOrdinaryNameByte) {
  Entry* folder = Add(nullptr, "x\\", Entry::kTypeFolder);
  Entry* child = Add(folder, "y");
  EXPECT_EQ(child->GetRelativePath(), "x\\/y");
  EXPECT_EQ(child->GetFullPath(), "/data/f/x\\/y");
  EXPECT_EQ(child->GetRelativeDiskPath(), "x\\/y");
  // If the backslash counted as a separator, no slash would be added after "x\" and both entries
  // would get the path /data/f/x\y.
  EXPECT_NE(child->GetFullPath(), Add(nullptr, "x\\y")->GetFullPath());

  // A root ending in a backslash still gets a slash after it, unlike the root "/".
  tree_.GetRoot().SetName("/data/f\\");
  EXPECT_EQ(child->GetFullPath(), "/data/f\\/x\\/y");
  EXPECT_EQ(child->GetRelativeDiskPath(), "x\\/y");
}

TEST_F(EntryPathsTest, AbsoluteNamesOnDisk) {
  struct Case {
    const char* root;
    const char* nameOnDisk;
    bool absolute;
    const char* fullPath;
    const char* relativeDiskPath;
  };
  // A leading slash makes a name absolute, and it then replaces the whole path. The "cloud:"
  // prefix does so just below a root that has the prefix too; under /data/f the same kind of name
  // is joined like any other.
  const Case cases[] = {
      {"/data/f", "/elsewhere/x", true, "/elsewhere/x", "/elsewhere/x"},
      // On local storage "cloud:" is a name like any other: a peer cannot
      // place a file outside the folder with it.
      {"/data/f", "cloud:s3/bucket/x", false, "/data/f/a/cloud:s3/bucket/x", "a/cloud:s3/bucket/x"},
      {"cloud:s3/bucket", "cloud:s3/other/x", true, "cloud:s3/other/x", "cloud:s3/other/x"},
      {"cloud:s3/bucket", "x (1)", false, "cloud:s3/bucket/a/x (1)", "a/x (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.nameOnDisk);
    tree_.GetRoot().SetName(c.root);
    Entry* folder = Add(nullptr, "a", Entry::kTypeFolder);
    Entry* file = Add(folder, "x");
    file->SetNameOnDisk(c.nameOnDisk);
    EXPECT_EQ(file->HasAbsoluteDiskPath(), c.absolute);
    EXPECT_EQ(file->GetFullPath(), c.fullPath);
    EXPECT_EQ(file->GetRelativeDiskPath(), c.relativeDiskPath);
    // Whatever lies below an entry with an absolute disk name follows it to the new place.
    EXPECT_EQ(Add(file, "child")->GetFullPath(), std::string(c.fullPath) + "/child");
    EXPECT_EQ(file->GetRelativePath(), "a/x");
    // The cases share one tree, so "a" must go before the next round adds it again; folder and
    // file are not to be used after this.
    tree_.GetRoot().GetOrCreateChildren().Remove(folder, *pool_);
  }
}

TEST_F(EntryPathsTest, PathHashEndsEveryComponentWithAZeroByte) {
  Entry* file = Add(Add(nullptr, "a", Entry::kTypeFolder), "b.txt");
  const std::string expected = Sha1Sum("a\\0b.txt\\0");
  // The literal pins the helper itself, so a broken shell command cannot make both sides agree by
  // accident.
  EXPECT_EQ(expected, "AFB45F1428119B50C4DF0EDE89A47B88F809B353");
  EXPECT_EQ(file->GetPathHashName(), expected);
  EXPECT_EQ(UpperHex(file->GetPathHash().data(), file->GetPathHash().size()), expected);
  // Names on disk do not enter it.
  file->SetNameOnDisk("b (1).txt");
  EXPECT_EQ(file->GetPathHashName(), expected);
  EXPECT_EQ(file->GetDownloadPath(share_), "/data/f/.sync/" + expected + ".!sync");
}

TEST_F(EntryPathsTest, DownloadPathChoice) {
  Entry* folder = Add(nullptr, "d", Entry::kTypeFolder);
  Entry* file = Add(folder, "f.txt");
  Entry* stream = Add(file, "s", Entry::kTypeStream);
  const std::string fileHash = file->GetPathHashName();
  const std::string streamHash = stream->GetPathHashName();

  EXPECT_EQ(file->GetTempDownloadPath(share_, ".x"), "/data/f/.sync/" + fileHash + ".x");
  // A service folder of "/" must not lead to a double slash. Without a service folder, the file
  // downloads next to its final place.
  share_.serviceFolderPath = "/";
  EXPECT_EQ(file->GetDownloadPath(share_), "/" + fileHash + ".!sync");
  share_.serviceFolderPath = "";
  EXPECT_EQ(file->GetDownloadPath(share_), "/data/f/d/f.txt.!sync");

  share_.serviceFolderPath = "/data/f/.sync";
  // The service folder is set again here, so it is the setting alone that moves the file's
  // download beside its target.
  Set(TransferSettings::kFsPlaceIncompleteDownloadsInTargetDir, "true");
  EXPECT_EQ(file->GetDownloadPath(share_), "/data/f/d/f.txt.!sync");
  EXPECT_EQ(stream->GetDownloadPath(share_), "/data/f/.sync/" + streamHash + ".!sync")
      << "a stream waits in the service folder whatever the setting";
  // Beside the file, a stream's download is named after both: "f.txt", a dot, then "s".
  EXPECT_EQ(stream->GetInPlaceDownloadPath(".!sync", share_), "/data/f/d/f.txt.s.!sync");

  Set(TransferSettings::kFsPlaceIncompleteDownloadsInTargetDir, "false");
  // The setting is off and a service folder exists, yet an absolute disk name still puts the
  // download beside that name.
  file->SetNameOnDisk("/elsewhere/f.txt");
  EXPECT_EQ(file->GetDownloadPath(share_), "/elsewhere/f.txt.!sync");
}

TEST_F(EntryPathsTest, StreamKeptInAFileDownloadsIntoItsContentPath) {
  Entry* file = Add(nullptr, "f.txt");
  Entry* stream = Add(file, "s", Entry::kTypeStream);
  const uint8_t hash[20] = {0xAB, 0x01};
  stream->SetHash(ByteVector(hash, sizeof(hash)), 10, 1);
  // From here the stream is addressed by content: the first two hex digits of its hash name a
  // folder, so hash AB01... lies in AB/AB01... under Streams. The path hash plays no part in its
  // download path.
  stream->SetStreamInFile(true);
  const std::string hex = UpperHex(hash, sizeof(hash));
  EXPECT_EQ(stream->GetStreamContentName('/'), "AB/" + hex);
  EXPECT_EQ(stream->GetDownloadPath(share_), "/data/f/.sync/Streams/AB/" + hex + ".vqza");
  share_.serviceFolderPath = "/";
  EXPECT_EQ(stream->GetStreamContentPath(share_), "/Streams/AB/" + hex);
  // No service folder, no Streams storage: the download has no path.
  share_.serviceFolderPath = "";
  EXPECT_EQ(stream->GetStreamContentPath(share_), "");
  EXPECT_EQ(stream->GetDownloadPath(share_), "");

  LogCapture log;
  file->GetStreamContentPath(share_);
  EXPECT_TRUE(log.Contains("assert failed")) << "only streams have a content path";
}

TEST_F(EntryPathsTest, OverlongInPlaceNameIsShortenedKeepingTheSuffix) {
  share_.serviceFolderPath = "";
  share_.storedMaxPathComponentLength = 20;
  Entry* file = Add(Add(nullptr, "d", Entry::kTypeFolder), std::string(30, 'n'));
  // The suffix counts towards the limit: ".!sync" takes 6 of 20 bytes, which leaves 14 of the 30
  // name bytes. "short.!sync" has 11 and stays whole.
  EXPECT_EQ(file->GetDownloadPath(share_), "/data/f/d/" + std::string(14, 'n') + ".!sync");
  Entry* shortFile = Add(nullptr, "short");
  EXPECT_EQ(shortFile->GetDownloadPath(share_), "/data/f/short.!sync");
}

TEST_F(EntryPathsTest, NameOnDiskKeepsTheParentsIndex) {
  Entry* folder = Add(nullptr, "a", Entry::kTypeFolder);
  Entry* file = Add(folder, "b.txt");
  EXPECT_FALSE(tree_.HasNamesOnDisk());
  file->ClearNameOnDisk();
  EXPECT_FALSE(file->HasNameOnDisk()) << "clearing a name that is not there changes nothing";

  // Clearing the mark first ensures that a true IsModified afterwards comes from SetNameOnDisk.
  file->SetModified(false);
  file->SetNameOnDisk("b (1).txt");
  EXPECT_TRUE(file->IsModified());
  EXPECT_TRUE(tree_.HasNamesOnDisk());
  EXPECT_EQ(folder->GetChildren().FindByDiskName("b (1).txt"), file);

  file->SetModified(false);
  file->SetNameOnDisk("b (1).txt");
  EXPECT_FALSE(file->IsModified()) << "the same name changes nothing";
  EXPECT_EQ(folder->GetChildren().FindByDiskName("b (1).txt"), file);

  // Renaming has to take the old key out of the parent's index as well as add the new one, or a
  // lookup would still find the file under a name it no longer has.
  file->SetNameOnDisk("b (2).txt");
  EXPECT_EQ(folder->GetChildren().FindByDiskName("b (1).txt"), nullptr);
  EXPECT_EQ(folder->GetChildren().FindByDiskName("b (2).txt"), file);

  file->SetNameOnDisk("");
  EXPECT_FALSE(file->HasNameOnDisk());
  EXPECT_EQ(folder->GetChildren().FindByDiskName("b (2).txt"), nullptr);
  EXPECT_EQ(file->GetFullPath(), "/data/f/a/b.txt");
}

// A detached copy keeps its place in its descriptor: path, disk path, base.
TEST_F(EntryPathsTest, DetachedEntriesFollowTheirDescriptor) {
  Entry* file = Add(Add(nullptr, "a", Entry::kTypeFolder), "b.txt");
  // Copying a tree entry records its place in the copy's descriptor: the path "a/b.txt" and the
  // base "/data/f". The disk path stays null until a name on disk is set, and clearing that name
  // makes it null again.
  Entry copy(*file);
  EXPECT_EQ(copy.GetRelativePath(), "a/b.txt");
  EXPECT_EQ(copy.GetFullPath(), "/data/f/a/b.txt");
  EXPECT_EQ(copy.GetRootFullPath(), "/data/f");
  EXPECT_EQ(copy.GetRelativeDiskPath(), "a/b.txt");
  EXPECT_EQ(copy.GetSlashPath(), "/a/b.txt");
  EXPECT_EQ(copy.GetPathHashName(), file->GetPathHashName());

  copy.SetNameOnDisk("b (1).txt");
  EXPECT_EQ(copy.GetFullPath(), "/data/f/a/b (1).txt");
  EXPECT_EQ(copy.GetRelativeDiskPath(), "a/b (1).txt");
  copy.ClearNameOnDisk();
  EXPECT_EQ(copy.GetRootDescriptor()->diskPath, nullptr);
  EXPECT_EQ(copy.GetFullPath(), "/data/f/a/b.txt");

  copy.SetNameOnDisk("/elsewhere/b.txt");
  EXPECT_TRUE(copy.HasAbsoluteDiskPath());
  // The absolute name is the whole path, as for a tree entry: never joined
  // below the base.
  EXPECT_EQ(copy.GetFullPath(), "/elsewhere/b.txt");
  EXPECT_EQ(copy.GetRelativeDiskPath(), "/elsewhere/b.txt");
  copy.ClearNameOnDisk();
  EXPECT_EQ(copy.GetRootDescriptor()->diskPath, nullptr);

  // The base /data/f is local storage, so the prefix has no special meaning and the name is joined
  // below "a".
  copy.SetNameOnDisk("cloud:s3/x");
  EXPECT_FALSE(copy.HasAbsoluteDiskPath()) << "local storage";
  EXPECT_EQ(copy.GetFullPath(), "/data/f/a/cloud:s3/x");
}

TEST(SyncFileEntryPathsTest, DetachedBaseJoining) {
  struct Case {
    const char* base;
    const char* fullPath;
  };
  // A slash goes between base and path unless the base already ends in one: "C:" gains it,
  // "/data/" does not.
  const Case cases[] = {{"/", "/a/b"}, {"C:", "C:/a/b"}, {"/data/", "/data/a/b"}, {"", "a/b"}};
  for (const Case& c : cases) {
    SyncFileEntry entry;
    entry.GetRootDescriptor()->path = PathVector::FromString("a/b", '/');
    // The last case leaves the base pointer null, so it covers an entry with no base at all.
    if (*c.base != 0) entry.GetRootDescriptor()->base = std::make_shared<std::string>(c.base);
    EXPECT_EQ(entry.GetFullPath(), c.fullPath) << c.base;
    EXPECT_EQ(entry.GetRelativeDiskPath(), "a/b") << c.base;
  }
}

TEST(SyncFileEntryPathsTest, SetRootPathMovesADetachedEntry) {
  SyncFileEntry entry;
  entry.GetRootDescriptor()->base = std::make_shared<std::string>("/data/f");
  entry.SetRootPath("a/b.txt");
  EXPECT_EQ(entry.GetName(), "b.txt");
  entry.SetNameOnDisk("b (1).txt");
  // Both flag bytes are zeroed so that the three marks checked after the move can come from
  // nothing but SetRootPath.
  entry.SetFlagByte(0, 0);
  entry.SetFlagByte(2, 0);

  entry.SetRootPath("c/d.txt");
  EXPECT_EQ(entry.GetRelativePath(), "c/d.txt");
  EXPECT_EQ(entry.GetName(), "d.txt");
  // The move changes the folder and the logical name, but the name on disk stays: "b (1).txt" is
  // now expected under "c".
  EXPECT_EQ(entry.GetFullPath(), "/data/f/c/b (1).txt");
  EXPECT_TRUE(entry.IsModified());
  EXPECT_TRUE(entry.NeedsTreeHashRecalc());
  EXPECT_TRUE(entry.NeedsPiecesHashRecalc());

  entry.ClearNameOnDisk();
  entry.SetRootPath("e/f.txt");
  // With no name on disk, a move must not create a disk path either; the full path then follows
  // the new logical path.
  EXPECT_EQ(entry.GetRootDescriptor()->diskPath, nullptr);
  EXPECT_EQ(entry.GetFullPath(), "/data/f/e/f.txt");
}

TEST_F(EntryPathsTest, SetRootPathOnATreeEntryChangesNothing) {
  Entry* file = Add(nullptr, "b.txt");
  LogCapture log;
  // A tree entry's place is given by its parents, so the call is refused with a logged assertion
  // and the path stays as it was.
  file->SetRootPath("c/d.txt");
  EXPECT_TRUE(log.Contains("assert failed"));
  EXPECT_EQ(file->GetRelativePath(), "b.txt");
}

TEST_F(EntryPathsTest, PartText) {
  Entry* link = Add(nullptr, "l", Entry::kTypeSymlink);
  link->SetLinkTarget("target");
  EXPECT_EQ(link->GetPartText(ExtraPart::LinkTarget), "target");
  EXPECT_EQ(link->GetPartText(ExtraPart::Name), "l");
  EXPECT_EQ(link->GetPartText(ExtraPart::ETag), "");
  // The number is stored low byte first as 61 62 63 64, which reads "abcd"; the last byte is not
  // dropped as a terminator.
  link->SetDownloadOrderKey(0x64636261);
  EXPECT_EQ(link->GetPartText(ExtraPart::DownloadOrderKey), "abcd") << "a fixed part is whole";
}

TEST_F(EntryPathsTest, VersionInformationNeedsItsHead) {
  Entry* file = Add(nullptr, "f");
  const uint8_t hash[20] = {7};
  // The hash part is written directly, without part 19, so GetPVInfo has to report type 0 and no
  // hash although the bytes are there.
  FileEntryExtra(file).Set(ExtraPart::PvHash, hash, sizeof(hash), sizeof(hash));
  const PVInfo version = file->GetPVInfo();
  EXPECT_EQ(version.type, 0u);
  EXPECT_TRUE(version.hash.empty()) << "without part 19 the other parts are not read";
}

}  // namespace

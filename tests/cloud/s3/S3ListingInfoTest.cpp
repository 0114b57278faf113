// A folder's children and what each path is, on the emulator seeded by the
// reference client, and on scripted answers for what the emulator cannot be
// made to say.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/S3FSBridgeImpl.h"
#include "cloud/s3/S3FileInfoImpl.h"
#include "cloud/s3/requests/S3DeleteObjectRequest.h"
#include "cloud/s3/requests/S3PutObjectRequest.h"
#include "fs/DirectoryEnum.h"
#include "fs/SyncFileInfo.h"
#include "support/HttpResponder.h"
#include "support/LogCapture.h"
#include "support/S3TestNetwork.h"
#include "support/TempFolder.h"
#include "support/TextCount.h"

namespace {

// Checks two views of a bucket, the entries a folder listing yields and the information held about
// a single path, and that the two agree. One suite runs on an emulator seeded once and shared by
// its tests, so what a test adds stays there unless it is deleted again; the other plays scripted
// answers for refusals, odd keys, impossible sizes and stuck markers. In both, the credentials
// must be served before a listing or an information is built, because those take only a path.
// Listings are walked in the same way throughout: look for an error, read the entry, then move on.
const std::string kRoot = "cloud://s3/us-east-1/bkt";

// The emulator's bucket, seeded once for the suite:
//   dir/ (marker), dir/a.txt, dir/sub/ (marker, mode 16877), dir/sub/b.txt,
//   dir/impl/c.txt (an implied folder), dir/link1024 and dir/link1025
//   (mode 41471), dir/dirobj (application/directory), dir/dual and
//   dir/dual/ (an object and a marker of one name).
class S3ListingInfoTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The files with link modes and the folder object
  // are put through the command line client, the rest through the put request, and the tests below
  // count on precisely these names.
  static void SetUpTestSuite() {
    server_ = new S3rver();
    TempFolder folder;
    AwsCli aws(server_->Url());
    // One byte apart, on either side of the longest link target that is accepted: 1024 is read as
    // a link, 1025 is not.
    folder.Write("link1024", std::string(1024, 'x'));
    folder.Write("link1025", std::string(1025, 'y'));
    folder.Write("empty", "");
    // The mode is stored as decimal text: 41471 is octal 120777, a symbolic link. The object's
    // body is the link's target.
    for (const char* name : {"link1024", "link1025"}) {
      aws.Run({"s3api", "put-object", "--bucket", "bkt", "--key", std::string("dir/") + name,
               "--body", folder / name, "--metadata", "mode=41471"});
    }
    aws.Run({"s3api", "put-object", "--bucket", "bkt", "--key", "dir/dirobj", "--body",
             folder / "empty", "--content-type", "application/directory"});
    S3TestNetwork network;
    auto connection = network.Connect(S3TestNetwork::Credentials(server_->Port(), "bkt"));
    const std::vector<std::pair<std::string, S3MetadataMap>> objects = {
        {"dir/", {}},
        {"dir/a.txt", {{"mode", "33188"}, {"mtime", "1700000000"}}},
        {"dir/sub/", {{"mode", "16877"}}},
        {"dir/sub/b.txt", {}},
        {"dir/impl/c.txt", {}},
        {"dir/dual", {}},
        {"dir/dual/", {}},
    };
    for (const auto& [key, metadata] : objects) {
      // A key that ends in a slash is a folder marker and gets an empty body. The others hold
      // "abc", which is where the size of 3 expected further down comes from.
      auto put = std::make_shared<S3PutObjectRequest>(
          key, key.back() == '/' ? ByteVector() : ByteVector("abc", 3), metadata);
      connection->Request(put);
      EXPECT_FALSE(put->result.IsError()) << key << put->result.error.Format(false);
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The network object is new for each test while the emulator lives on, so the credentials have
  // to be served again each time.
  void SetUp() override { network_.Serve(S3TestNetwork::Credentials(server_->Port(), "bkt")); }

  // A copy of the entry's values, so that they can be compared after the listing has moved on.
  // Type 1 is a file, 2 a folder and 3 a link.
  struct Child {
    uint32_t type;
    std::string key;
    bool hasMetadata;
    int folderObject;  // -1 unset, 0 false, 1 true
    std::string linkTarget;
  };
  // Collects by name, so of two entries with one name the later remains. The error has to be
  // looked at before the entry and must end the loop: a failed listing stays active and its
  // MoveNext goes on returning true.
  static std::map<std::string, Child> List(const std::string& path, int32_t flags) {
    std::map<std::string, Child> children;
    S3DirectoryEnumImpl listing(path, flags);
    while (listing.IsActive()) {
      EXPECT_FALSE(listing.GetError().IsError()) << listing.GetError().Format(false);
      if (listing.GetError().IsError()) break;
      const S3DirectoryEntry& entry = listing.GetEntry();
      // Folds the optional bool into one number, so that "not looked up" (-1) stays distinct from
      // "looked up and absent" (0).
      children[listing.GetName()] = {listing.GetEntryType(), entry.key, entry.metadata != nullptr,
                                     entry.folder_object_exists ? *entry.folder_object_exists : -1,
                                     entry.link_target.value_or("")};
      if (!listing.MoveNext()) break;
    }
    return children;
  }

  static S3rver* server_;
  S3TestNetwork network_;
};
S3rver* S3ListingInfoTest::server_ = nullptr;

TEST_F(S3ListingInfoTest, ChildrenOfAFolderByFlags) {
  const std::string link(1024, 'x');
  struct Case {
    int32_t flags;
    std::map<std::string, Child> expected;
  };
  // Without metadata a link cannot be told from a file, so link1024 has type 1 until flag 0x2
  // brings its mode. link1025 stays a file even then, since its target is too long to read. dirobj
  // is a file under each of these flags, although the information on its path calls it a folder.
  // impl has no marker object, so looking for one gives 0 and no metadata.
  const Case cases[] = {
      {0,
       {{"a.txt", {1, "dir/a.txt", false, -1, ""}},
        {"dirobj", {1, "dir/dirobj", false, -1, ""}},
        {"dual", {2, "dir/dual", false, -1, ""}},
        {"impl", {2, "dir/impl", false, -1, ""}},
        {"link1024", {1, "dir/link1024", false, -1, ""}},
        {"link1025", {1, "dir/link1025", false, -1, ""}},
        {"sub", {2, "dir/sub", false, -1, ""}}}},
      // Folders get their marker's metadata, files nothing.
      {0x4,
       {{"a.txt", {1, "dir/a.txt", false, -1, ""}},
        {"dirobj", {1, "dir/dirobj", false, -1, ""}},
        {"dual", {2, "dir/dual", true, 1, ""}},
        {"impl", {2, "dir/impl", false, 0, ""}},
        {"link1024", {1, "dir/link1024", false, -1, ""}},
        {"link1025", {1, "dir/link1025", false, -1, ""}},
        {"sub", {2, "dir/sub", true, 1, ""}}}},
      // Everything's metadata; links up to 1024 bytes are read.
      {0x2,
       {{"a.txt", {1, "dir/a.txt", true, -1, ""}},
        {"dirobj", {1, "dir/dirobj", true, -1, ""}},
        {"dual", {2, "dir/dual", true, 1, ""}},
        {"impl", {2, "dir/impl", false, 0, ""}},
        {"link1024", {3, "dir/link1024", true, -1, link}},
        {"link1025", {1, "dir/link1025", true, -1, ""}},
        {"sub", {2, "dir/sub", true, 1, ""}}}},
  };
  for (const Case& c : cases) {
    // The "dual" object and the "dual/" prefix give one name; the object
    // comes first and the prefix replaces it in this map.
    std::map<std::string, Child> children = List(kRoot + "/dir", c.flags);
    ASSERT_EQ(children.size(), c.expected.size()) << c.flags;
    for (const auto& [name, want] : c.expected) {
      // A name that is missing would be inserted here as a zeroed child. Type 0 is never expected,
      // so a wrong name fails even when the number of children is right.
      const Child& got = children[name];
      EXPECT_EQ(got.type, want.type) << c.flags << " " << name;
      EXPECT_EQ(got.key, want.key) << c.flags << " " << name;
      EXPECT_EQ(got.hasMetadata, want.hasMetadata) << c.flags << " " << name;
      EXPECT_EQ(got.folderObject, want.folderObject) << c.flags << " " << name;
      EXPECT_EQ(got.linkTarget, want.linkTarget) << c.flags << " " << name;
    }
  }
}

TEST_F(S3ListingInfoTest, FlatListingPagesAndOwnMarker) {
  // Flat: keys at every depth, "dir/sub/" as the folder dir/sub.
  std::map<std::string, Child> flat = List(kRoot + "/dir", 0x10);
  // The name is the last part of the key, even for a key several levels down. impl gives no entry
  // of its own, because no object bears that name and nothing folds keys into prefixes here.
  EXPECT_EQ(flat["b.txt"].key, "dir/sub/b.txt");
  EXPECT_EQ(flat["c.txt"].key, "dir/impl/c.txt");
  EXPECT_EQ(flat["sub"].type, 2u);
  EXPECT_EQ(flat.count("impl"), 0u);

  // Pages of one key, each fetched by the step that needs it.
  S3DirectoryEnumImpl paged(kRoot + "/dir/sub", 0x8);
  // The first key under the folder is its own marker, "dir/sub/", which fills a whole page and is
  // not shown. Building the listing must therefore go past that page to reach b.txt.
  ASSERT_TRUE(paged.IsActive());
  EXPECT_EQ(paged.GetName(), "b.txt");
  EXPECT_FALSE(paged.MoveNext());
  EXPECT_FALSE(paged.GetError().IsError());

  // The bucket root skips no key as its own marker.
  EXPECT_EQ(List(kRoot, 0).count("dir"), 1u);
  // A folder of only its own marker lists nothing.
  auto connection = network_.Connect(S3TestNetwork::Credentials(server_->Port(), "bkt"));
  // This object stays in the shared bucket. The other tests are not disturbed, because they look
  // only below dir/ or at names of their own.
  auto put = std::make_shared<S3PutObjectRequest>("lonely/", ByteVector());
  connection->Request(put);
  ASSERT_FALSE(put->result.IsError());
  EXPECT_FALSE(S3DirectoryEnumImpl(kRoot + "/lonely", 0).IsActive());
}

TEST_F(S3ListingInfoTest, WhatAPathIs) {
  struct Case {
    const char* path;
    uint32_t flags;
    bool exists, file, folder, link;
    uint32_t kind;
    int64_t size;
    bool etag;
    const char* message;
  };
  // The kind is 1 where an object stands for the folder (a marker or an application/directory
  // object) and for the bucket root. It is 2 for plain objects, links, the implied folder and a
  // path that is not there, so it does not tell by itself whether something exists. Flag 0x80
  // makes the marker win over the object of the same name.
  const Case cases[] = {
      {"/dir/a.txt", 0, true, true, false, false, 2, 3, true, ""},
      {"/dir/sub", 0, true, false, true, false, 1, 0, false, ""},
      {"/dir/impl", 0, true, false, true, false, 2, 0, false, ""},
      {"/dir/dirobj", 0, true, false, true, false, 1, 0, true, ""},
      {"/dir/link1024", 0, true, false, false, true, 2, 1024, true, ""},
      // A link too long for one: it is there, but as nothing usable.
      {"/dir/link1025", 0, true, false, false, false, 2, 1025, true, "Link too long"},
      // An object and a marker of one name: the caller's expectation picks.
      {"/dir/dual", 0, true, true, false, false, 2, 3, true, ""},
      {"/dir/dual", 0x80, true, false, true, false, 1, 0, false, ""},
      {"", 0, true, false, true, false, 1, 0, false, ""},
      {"/dir/none", 0, false, false, false, false, 2, 0, false, ""},
  };
  for (const Case& c : cases) {
    const std::string path = kRoot + c.path;
    S3FileInfoImpl info(path, c.flags);
    EXPECT_EQ(info.Exists(), c.exists) << path;
    EXPECT_EQ(info.IsNotFound(), !c.exists) << path;
    EXPECT_EQ(info.IsFile(), c.file) << path;
    EXPECT_EQ(info.IsDirectory(), c.folder) << path;
    EXPECT_EQ(info.IsSymlink(), c.link) << path;
    EXPECT_EQ(info.GetObjectKind(), c.kind) << path;
    EXPECT_EQ(info.GetSize(), c.size) << path;
    EXPECT_EQ(!info.GetEtag().empty(), c.etag) << path;
    // No access time of its own is held, so it repeats the modification time; the creation time is
    // reported as unknown, -1.
    EXPECT_EQ(info.GetATime(), info.GetMTime()) << path;
    EXPECT_EQ(info.GetCreationTime(), -1);
    // The same path is looked up a second time, now through the wrapper that callers hold, to see
    // the error and final path it passes on. For link1025 an error comes together with Exists()
    // being true, so a caller has to check both.
    SyncFileInfo held(std::make_shared<S3FileInfoImpl>(path, c.flags));
    EXPECT_EQ(held.GetError().message, c.message) << path;
    if (!c.exists) {
      // A missing path reports both the HTTP status and the system error, so callers can test for
      // either.
      EXPECT_EQ(held.GetError().http_code, 404);
      EXPECT_EQ(held.GetError().system_error, ENOENT);
      EXPECT_TRUE(held.GetFinalPath().empty());
    } else {
      EXPECT_EQ(held.GetFinalPath(), path);
    }
    if (c.link) {
      EXPECT_EQ(held.GetLinkTarget(), std::string(1024, 'x'));
    }
  }
  S3FileInfoImpl file(kRoot + "/dir/a.txt", 0);
  ASSERT_FALSE(file.GetFSMeta().IsEmpty());
  EXPECT_EQ(file.GetFSMeta().GetImpl()->GetNumber("mode"), 33188u);
  // No object stands behind an implied folder, so there is neither a time nor metadata to report.
  S3FileInfoImpl implied(kRoot + "/dir/impl", 0);
  EXPECT_EQ(implied.GetMTime(), -1);
  EXPECT_TRUE(implied.GetFSMeta().IsEmpty());
}

TEST_F(S3ListingInfoTest, RefreshForgetsAnEarlierFailure) {
  // Built before the object exists and then kept: one and the same information has to follow the
  // object through its creation and its deletion.
  S3FileInfoImpl info(kRoot + "/later.txt", 0);
  EXPECT_TRUE(info.IsNotFound());
  auto connection = network_.Connect(S3TestNetwork::Credentials(server_->Port(), "bkt"));
  auto put = std::make_shared<S3PutObjectRequest>("later.txt", ByteVector("now", 3));
  connection->Request(put);
  ASSERT_FALSE(put->result.IsError());
  EXPECT_TRUE(info.Refresh(0));
  EXPECT_TRUE(info.IsFile());
  EXPECT_FALSE(info.IsNotFound());
  EXPECT_EQ(info.GetSize(), 3);
  // The object is deleted through the service while the information still describes it, so the
  // second refresh must clear what the first one stored. It also takes the key out of the shared
  // bucket again.
  auto gone = std::make_shared<S3DeleteObjectRequest>("later.txt");
  connection->Request(gone);
  EXPECT_FALSE(info.Refresh(0));
  EXPECT_TRUE(info.IsNotFound());
}

TEST_F(S3ListingInfoTest, InformationFromListingEntries) {
  // The fields are key, entity tag, time, size, metadata, whether a folder object exists, and link
  // target. The key counts from the bucket, not from the folder given, so "dir" must not appear
  // twice in the path. The kind stays 0 here, where a lookup of a plain object gives 2.
  S3DirectoryEntry file{"dir/a b.txt", "e1", 1700000000, 5, nullptr, std::nullopt, std::nullopt};
  S3FileInfoImpl fromFile(kRoot + "/dir", file);
  EXPECT_EQ(fromFile.GetPath(), kRoot + "/dir/a b.txt");
  EXPECT_TRUE(fromFile.IsFile());
  EXPECT_EQ(fromFile.GetMTime(), 1700000000);
  EXPECT_EQ(fromFile.GetObjectKind(), 0u);

  // A value in the sixth field, even false, makes the entry a folder. False says that no marker
  // exists, which gives kind 2 as for an implied folder that was looked up.
  S3DirectoryEntry folder{"dir/sub", "", -1, 0, nullptr, false, std::nullopt};
  S3FileInfoImpl fromFolder(kRoot + "/dir", folder);
  EXPECT_TRUE(fromFolder.IsDirectory());
  EXPECT_EQ(fromFolder.GetObjectKind(), 2u);

  auto link = std::make_shared<std::vector<std::pair<std::string, std::string>>>(
      std::vector<std::pair<std::string, std::string>>{{"mode", "41471"}});
  // The target was read along with the listing, so the entry is a usable link. The next entry has
  // the same mode but no target, its 2000 bytes being over the limit: it exists, yet is neither
  // link nor file, and carries an error.
  S3DirectoryEntry read{"dir/l", "e2", 1, 3, link, std::nullopt, std::string("a/b")};
  S3FileInfoImpl fromLink(kRoot + "/dir", read);
  EXPECT_TRUE(fromLink.IsSymlink());
  S3DirectoryEntry unread{"dir/l", "e2", 1, 2000, link, std::nullopt, std::nullopt};
  S3FileInfoImpl tooLong(kRoot + "/dir", unread);
  EXPECT_FALSE(tooLong.IsSymlink());
  EXPECT_FALSE(tooLong.IsFile());
  EXPECT_TRUE(tooLong.Exists());
  EXPECT_EQ(SyncFileInfo(std::make_shared<S3FileInfoImpl>(kRoot + "/dir", unread))
                .GetError()
                .sync_error,
            SE_FS_INVALID_SYMLINK);
}

// What the listing says of an object (size, time, entity tag) is what a full
// read of it says: a rescan compares the one with what the other recorded.
// Only the full read brings the object's metadata.
TEST_F(S3ListingInfoTest, TheListingShowsAnObjectAsAFullReadRecordsIt) {
  const S3FSBridgeImpl bridge;
  const SyncFileInfo folder = bridge.CreateFileInfo(kRoot + "/dir", 0);
  DirectoryEnum listing = bridge.CreateDirectoryEnum(kRoot + "/dir");
  // Without this flag a listing that failed or lacked a.txt would pass, as none of the comparisons
  // inside the loop would run.
  bool seen = false;
  while (!listing.IsEmpty() && !listing->GetError().IsError()) {
    if (listing->GetName() == "a.txt") {
      seen = true;
      const SyncFileInfo listed = bridge.CreateListedFileInfo(folder, listing);
      const SyncFileInfo read = bridge.CreateFileInfo(kRoot + "/dir/a.txt", 0);
      EXPECT_EQ(listed.GetPath(), read.GetPath());
      EXPECT_TRUE(listed.IsFile());
      EXPECT_EQ(listed.GetSize(), read.GetSize());
      EXPECT_EQ(listed.GetMTime(), read.GetMTime());
      // Two unknown times would be equal too, so the check above proves something only if the time
      // is known. The same goes for the entity tag below.
      EXPECT_NE(listed.GetMTime(), -1);
      EXPECT_EQ(listed.GetEtag(), read.GetEtag());
      EXPECT_FALSE(listed.GetEtag().empty());
      EXPECT_TRUE(listed.GetFSMeta().IsEmpty());
      EXPECT_FALSE(read.GetFSMeta().IsEmpty());
    }
    listing.MoveNext();
  }
  EXPECT_TRUE(seen);
}

// Scripted answers: what the emulator never says.
class S3ScriptedListingTest : public ::testing::Test {
 protected:
  // Must be called before the listing or information is built, since building it already sends
  // requests.
  void Serve(HttpResponder& responder) {
    network_.Serve(S3TestNetwork::Credentials(responder.Port(), "bkt"));
  }
  static std::string Page(const std::string& keys, bool truncated, const std::string& next) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><IsTruncated>" +
           std::string(truncated ? "true" : "false") + "</IsTruncated>" +
           (next.empty() ? "" : "<NextMarker>" + next + "</NextMarker>") + keys +
           "</ListBucketResult>";
  }
  // The size is passed as text so that a test can state a number too large for a signed 64-bit
  // integer.
  static std::string Key(const std::string& key, const std::string& size = "1") {
    return "<Contents><Key>" + key +
           "</Key><LastModified>2023-11-14T22:13:20.000Z</LastModified><ETag>\"e\"</ETag><Size>" +
           size + "</Size></Contents>";
  }
  // The names a listing brings, up to its end or its first error.
  static std::vector<std::string> Names(S3DirectoryEnumImpl& listing) {
    std::vector<std::string> names;
    while (listing.IsActive() && !listing.GetError().IsError()) {
      names.push_back(listing.GetName());
      if (!listing.MoveNext()) break;
    }
    return names;
  }
  static std::string Ok(const std::string& body) {
    return S3Answer("200 OK", "Content-Type: application/xml\r\n", body);
  }
  S3TestNetwork network_;
};

TEST_F(S3ScriptedListingTest, KeysThatAreNoNamesAreSkipped) {
  // The keys hold a parent step at the end, a control character, parent steps in the middle and an
  // empty part. They are dropped without an error, so one odd key does not hide the rest of the
  // folder. The same answer serves both flags.
  for (int32_t flags : {0, 0x10}) {
    HttpResponder responder(
        "answer",
        Ok(Page(Key("d/..") + Key("d/a&#x1;") + Key("d/ok") + Key("d/x/../../y") + Key("d/a//b"),
                false, "")));
    Serve(responder);
    S3DirectoryEnumImpl listing(kRoot + "/d", flags);
    std::vector<std::string> names;
    while (listing.IsActive() && !listing.GetError().IsError()) {
      names.push_back(listing.GetName());
      if (!listing.MoveNext()) break;
    }
    EXPECT_FALSE(listing.GetError().IsError()) << listing.GetError().Format(false);
    EXPECT_EQ(names, std::vector<std::string>{"ok"}) << flags;
  }
}

// Sizes no object can have are skipped with one line, before anything is
// sized by them; a backslash is a key's byte like any other.
TEST_F(S3ScriptedListingTest, SizesNoObjectCanHaveAreSkipped) {
  // The sizes are 2^63 - 1, 2^50 and 2^64 - 5, the last of which would turn into -5 in a signed
  // 64-bit integer. "d/ok" states 5 * 2^40 bytes, which must still be accepted.
  HttpResponder responder(
      "answer", Ok(Page(Key("d/max", "9223372036854775807") + Key("d/pebibyte", "1125899906842624") +
                            Key("d/wrapped", "18446744073709551611") + Key("d/a\\b", "3") +
                            Key("d/ok", "5497558138880"),
                        false, "")));
  Serve(responder);
  LogCapture log;
  for (int32_t flags : {0, 0x8, 0x10}) {
    SCOPED_TRACE(flags);
    S3DirectoryEnumImpl listing(kRoot + "/d", flags);
    EXPECT_EQ(Names(listing), (std::vector<std::string>{"a\\b", "ok"}));
    EXPECT_FALSE(listing.GetError().IsError()) << listing.GetError().Format(false);
  }
  // Three listings skip three keys each, nine in all, but the log must hold one line, or two if
  // the work runs on into another second.
  EXPECT_GE(log.CountContaining("skipped, its stated size"), 1u);
  EXPECT_LE(log.CountContaining("skipped, its stated size"), 2u) << "at most one line a second";
  EXPECT_EQ(log.CountContaining("assert failed"), 0u);
}

// A next marker that comes back as it was sent, or a page far beyond the
// keys asked for, ends the listing with an error at once.
TEST_F(S3ScriptedListingTest, AMarkerThatDoesNotAdvanceOrAnOversizedPageEndsTheListing) {
  {
    // The answer is the same for each request. The first request has no marker and is told
    // "d/one"; the second sends "d/one" and is told it again, which ends the listing after two
    // requests with the name given once.
    HttpResponder responder("answer", Ok(Page(Key("d/one"), true, "d/one")));
    Serve(responder);
    S3DirectoryEnumImpl listing(kRoot + "/d", 0);
    EXPECT_EQ(Names(listing), std::vector<std::string>{"one"});
    EXPECT_TRUE(listing.GetError().IsError());
    EXPECT_EQ(CountOf(responder.Requests(), "GET "), 2u);
  }
  std::string keys;
  // Three times the 1000 keys asked for. The page is refused as a whole, so not even its first
  // thousand names come out.
  for (int i = 0; i < 3000; ++i) keys += Key("d/k" + std::to_string(i));
  HttpResponder responder("answer", Ok(Page(keys, false, "")));
  Serve(responder);
  LogCapture log;
  S3DirectoryEnumImpl listing(kRoot + "/d", 0);
  EXPECT_TRUE(Names(listing).empty());
  EXPECT_TRUE(listing.GetError().IsError());
  EXPECT_EQ(log.CountContaining("keys for 1000 asked at most, refused"), 1u);
}

TEST_F(S3ScriptedListingTest, ALaterPageFailing) {
  HttpResponder responder(
      "sequence", Ok(Page(Key("d/one"), true, "d/one")) + "=== next\n" +
                      S3Answer("403 Forbidden", "", "<Error><Code>AccessDenied</Code></Error>"));
  Serve(responder);
  S3DirectoryEnumImpl listing(kRoot + "/d", 0x8);
  ASSERT_TRUE(listing.IsActive());
  EXPECT_EQ(listing.GetName(), "one");
  // True here does not mean that there is another entry: the listing stays active so that its
  // error can be read. A loop that looks only at MoveNext would not end.
  EXPECT_TRUE(listing.MoveNext());
  EXPECT_EQ(listing.GetError().http_code, 403);
  EXPECT_TRUE(listing.IsActive());
  // No further page is asked for.
  EXPECT_TRUE(listing.MoveNext());
  EXPECT_EQ(CountOf(responder.Requests(), "GET "), 2u);
}

// The information of a listed object comes from the listing alone: a rescan
// of unchanged objects asks the service for nothing but the listing.
TEST_F(S3ScriptedListingTest, AListedObjectsInformationAsksNothingMore) {
  HttpResponder responder("answer", Ok(Page(Key("d/one") + Key("d/two"), false, "")));
  Serve(responder);
  const S3FSBridgeImpl bridge;
  // The folder's information is made from a hand-written entry, because looking it up would send a
  // HEAD and upset the counts at the end.
  const SyncFileInfo folder(std::make_shared<S3FileInfoImpl>(
      kRoot + "/d", S3DirectoryEntry{"d", "", -1, 0, nullptr, true, std::nullopt}));
  std::vector<std::string> paths;
  for (DirectoryEnum listing = bridge.CreateDirectoryEnum(kRoot + "/d"); !listing.IsEmpty();
       listing.MoveNext()) {
    ASSERT_FALSE(listing->GetError().IsError()) << listing->GetError().Format(false);
    const SyncFileInfo info = bridge.CreateListedFileInfo(folder, listing);
    EXPECT_EQ(info.GetEtag(), "e");
    EXPECT_EQ(info.GetSize(), 1);
    EXPECT_EQ(info.GetMTime(), 1700000000);
    paths.push_back(info.GetPath());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{kRoot + "/d/one", kRoot + "/d/two"}));
  EXPECT_EQ(CountOf(responder.Requests(), "GET "), 1u);
  EXPECT_EQ(CountOf(responder.Requests(), "HEAD "), 0u);
}

TEST_F(S3ScriptedListingTest, AFileGoneBeforeItsHeadIsDropped) {
  HttpResponder responder("sequence", Ok(Page(Key("d/one"), false, "")) + "=== next\n" +
                                          S3Answer("404 Not Found", "", ""));
  Serve(responder);
  // Flag 0x2 asks for the metadata of each entry, so building the listing sends a HEAD for "d/one"
  // straight away. The 404 means that the file vanished in between; it is left out, and the
  // listing ends empty and without an error.
  S3DirectoryEnumImpl listing(kRoot + "/d", 0x2);
  EXPECT_FALSE(listing.IsActive());
  EXPECT_FALSE(listing.GetError().IsError());
}

TEST_F(S3ScriptedListingTest, AHeadRefusedEndsTheProbe) {
  HttpResponder responder("answer", S3Answer("403 Forbidden", "", ""));
  Serve(responder);
  S3FileInfoImpl info(kRoot + "/d/x", 0);
  // A refusal does not show that the path is absent, so it must not read as not found: a caller
  // could otherwise treat a file it may not see as deleted.
  EXPECT_TRUE(info.Exists());
  EXPECT_FALSE(info.IsNotFound());
  EXPECT_FALSE(info.IsFile());
  EXPECT_EQ(SyncFileInfo(std::make_shared<S3FileInfoImpl>(kRoot + "/d/x", 0)).GetError().http_code,
            403);
  // One HEAD per information: the folder probe was never tried.
  EXPECT_EQ(CountOf(responder.Requests(), "HEAD "), 2u);
}

}  // namespace
